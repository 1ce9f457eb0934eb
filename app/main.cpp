// SPDX-License-Identifier: MIT
#include "commandline.h"
#include "qttranslations.h"
#include "run.h"
#include "submit/randomgenerator.h"

#include <QApplication>
#include <QLocale>
#include <cstdio>

int main(int argc, char *argv[])
{
    if (const std::optional<QString> answer = commandLineAnswer(argc, argv)) {
        std::fputs(answer->toLocal8Bit().constData(), stdout);
        return 0;
    }
    QApplication application(argc, argv);
    installQtTranslations(application, QLocale());
    RandomGenerator random(clockSeed());
    const QStringList inputFiles = chooseInputFiles(QCoreApplication::arguments());
    if (inputFiles.isEmpty())
        return 0;
    return runOpisgen(inputFiles, random);
}
