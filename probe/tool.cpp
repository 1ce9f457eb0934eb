// SPDX-License-Identifier: MIT
#include "tool.h"

#include "toolprocess.h"

#include <QStringDecoder>

StepResult<QByteArray> awaitOutput(ToolProcess &tool, const RunCancel &cancel)
{
    switch (awaitTool(tool, cancel)) {
    case ToolOutcome::Finished:
        return tool.output();
    case ToolOutcome::Stopped:
        return RunEnd::Canceled;
    case ToolOutcome::TimedOut:
        return RunEnd::ToolTimedOut;
    case ToolOutcome::NotStarted:
        break;
    }
    return RunEnd::ToolFailed;
}

QString decodeToolOutput(const QByteArray &bytes)
{
    const qsizetype zero = bytes.indexOf('\0');
    const QByteArray text = zero < 0 ? bytes : bytes.left(zero);
    // Stateless, so that a sequence cut off at the end counts as invalid; a leading byte order
    // mark is part of the output and stays.
    QStringDecoder utf8(QStringDecoder::Utf8,
                        QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    const QString decoded = utf8.decode(text);
    return utf8.hasError() ? QString::fromLatin1(text) : decoded;
}

QString toolPathArgument(const QString &path)
{
    const qsizetype colon = path.indexOf(u':');
    const qsizetype slash = path.indexOf(u'/');
    const bool readAsOption = path.startsWith(u'-');
    const bool readAsProtocol = colon >= 0 && (slash < 0 || colon < slash);
    if (readAsOption || readAsProtocol)
        return QStringLiteral("./") + path;
    return path;
}
