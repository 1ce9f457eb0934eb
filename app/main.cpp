// SPDX-License-Identifier: MIT
#include "base/runend.h"
#include "base/runreport.h"
#include "commandline.h"
#include "hostsettings.h"
#include "qttranslations.h"
#include "run.h"
#include "submit/randomgenerator.h"

#include <QApplication>
#include <QLocale>
#include <QMessageBox>
#include <cstdio>

int main(int argc, char *argv[])
{
    if (const std::optional<QString> answer = commandLineAnswer(argc, argv)) {
        std::fputs(answer->toLocal8Bit().constData(), stdout);
        return 0;
    }
    // Without a display the toolkit would abort with a core dump and a page of advice.
    if (const std::optional<QString> missing =
            missingDisplayText([](const char *name) { return qEnvironmentVariable(name); })) {
        std::fputs(missing->toLocal8Bit().constData(), stderr);
        return exitFailed;
    }
    writeRunReportBare();
    QApplication application(argc, argv);
    installQtTranslations(application, QLocale());
    // Before the file dialog, so that no choice and no tool is wasted on hosts that cannot work.
    const std::variant<Settings, InvalidSetting> settings = readInstalledSettings();
    if (const InvalidSetting *invalid = std::get_if<InvalidSetting>(&settings)) {
        reportBox(invalidSettingMessage(*invalid));
        QMessageBox::warning(nullptr, QStringLiteral("Blad"), invalidSettingMessage(*invalid));
        return exitFailed;
    }
    RandomGenerator random(clockSeed());
    const QStringList inputFiles = chooseInputFiles(QCoreApplication::arguments());
    // Only the dialog yields no path: leaving it is the user's cancel.
    if (inputFiles.isEmpty())
        return exitCanceled;
    return runOpisgen(inputFiles, random, std::get<Settings>(settings));
}
