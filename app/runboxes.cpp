// SPDX-License-Identifier: MIT
#include "runboxes.h"

#include "base/runreport.h"

#include <QLabel>
#include <QMessageBox>

namespace {

// Shows the run's warning boxes and builds the texts for failed tools and unreachable hosts. The
// public box functions all end in showBox, which first writes the text to the report and then
// blocks until the user closes the box. The text builders only return strings and show nothing
// themselves.
void showBox(const QString &text, const QString &informativeText)
{
    reportBox(text, informativeText);
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Blad"), text, QMessageBox::Ok);
    // This has to come before the lookup below, since the message box creates that label only when
    // it is given an informative text.
    box.setInformativeText(informativeText);
    // A file name is shown as it is, never read as markup or a link.
    if (auto *label = box.findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
        label->setTextFormat(Qt::PlainText);
    box.exec();
}

} // namespace

void showFileBox(const QString &text, const QString &path)
{
    showBox(text, shownPath(path));
}

void showNothingProcessedBox(const QList<SkippedPath> &skipped)
{
    showBox(QStringLiteral("Nie udalo sie przetworzyc zadnego z podanych plikow."),
            nothingProcessedList(skipped));
}

void showLeftOutBox(const QList<SkippedPath> &skipped)
{
    showBox(QStringLiteral("Strona zostala przygotowana bez tych plikow:"),
            nothingProcessedList(skipped));
}

QString toolFailureText(const QString &tool, int timeLimitSeconds)
{
    return QStringLiteral("Nie udalo sie uruchomic programu %1 albo nie skonczyl on pracy w ciagu "
                          "%2 s.")
        .arg(tool)
        .arg(timeLimitSeconds);
}

QString unreachableHostText(const UnreachableHost &host, int timeLimitSeconds)
{
    // Without a default label the compiler can warn when a new reason is added. Failed leaves the
    // switch for the general text at the end, which names no time limit.
    switch (host.why) {
    case UnreachableHost::Why::Refused:
        return QStringLiteral("Serwer %1 odmowil polaczenia. Nic nie zostalo wyslane.")
            .arg(host.host);
    case UnreachableHost::Why::NoAnswer:
        return QStringLiteral("Serwer %1 nie odpowiedzial w ciagu %2 s. Nic nie zostalo wyslane.")
            .arg(host.host)
            .arg(timeLimitSeconds);
    case UnreachableHost::Why::Failed:
        break;
    }
    return QStringLiteral("Nie udalo sie polaczyc z serwerem %1. Nic nie zostalo wyslane.")
        .arg(host.host);
}
