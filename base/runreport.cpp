// SPDX-License-Identifier: MIT
#include "runreport.h"

#include <cstring>

Q_LOGGING_CATEGORY(runReport, "opisgen.report", QtInfoMsg)

namespace {

QtMessageHandler nextHandler = nullptr;

void handleMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // The default pattern puts a category's name in front of its lines; these are read as they
    // are, and a QT_MESSAGE_PATTERN still applies to them as to any line without a category.
    if (context.category && std::strcmp(context.category, runReport().categoryName()) == 0) {
        const QMessageLogContext bare(context.file, context.line, context.function, "default");
        nextHandler(type, bare, message);
        return;
    }
    nextHandler(type, context, message);
}

} // namespace

void writeRunReportBare()
{
    nextHandler = qInstallMessageHandler(handleMessage);
}

void reportBox(const QString &text, const QString &informativeText)
{
    QString line = QStringLiteral("Blad: ") + text;
    if (!informativeText.isEmpty())
        line += QStringLiteral("\n    ") +
                QString(informativeText).replace(QLatin1Char('\n'), QStringLiteral("\n    "));
    qCInfo(runReport).noquote() << line;
}
