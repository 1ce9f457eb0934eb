// SPDX-License-Identifier: MIT
#include "run.h"
#include "submit/randomgenerator.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    RandomGenerator random(clockSeed());
    const QStringList inputFiles = chooseInputFiles(QCoreApplication::arguments());
    if (inputFiles.isEmpty())
        return 0;
    return runOpisgen(inputFiles, random);
}
