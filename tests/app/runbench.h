// SPDX-License-Identifier: MIT
#pragma once

#include "app/hostsettings.h"
#include "support/httppeer.h"
#include "windowlog.h"

#include <QList>
#include <QObject>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

// Stands in for the browser: the page the run opens is only noted.
class BrowserStandIn : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> opened;

public Q_SLOTS:
    void open(const QUrl &url) { opened.append(url); }
};

// How a case disturbs the run.
enum class Fault
{
    None,
    SecondFileGrabsCannotStart,   // the second file's probe leaves an ffmpeg that cannot start
    SecondFileReportCannotStart,  // the first file's probe leaves a mediainfo that cannot start
    CancelWhileDrawing,           // Cancel clicked once the third cell is shown
    CancelWhileDescriptionIsSent, // Cancel clicked once the peer holds the description request
    SecondFileProbeHangs,         // the second file's duration probe never ends
    SecondFileGrabsHang,          // the second file's frame grabs never end
};

// Everything a run of runOpisgen meets, in a temporary folder: fake mediainfo and ffmpeg first on
// PATH, two videos (first.mkv of 10 s, second.mkv of 150 s), the loopback peer as both hosts, a
// stand-in browser, a log of the window, and a hand that answers every box, noting it as
// "TITLE: TEXT", followed by " | INFORMATIVE TEXT" where it has one.
class RunBench
{
public:
    explicit RunBench(Fault fault);

    QString video(const QString &name) const { return dir.filePath(name); }
    // Runs opisgen on those videos of the folder (or missing files of those names).
    int run(const QStringList &names);

    QTemporaryDir dir;
    HttpPeer peer;
    BrowserStandIn browser;
    WindowLog log;
    QStringList boxes;
    Limits limits;

private:
    QString breakTool(const QString &tool, const QString &whenProbing);
    void answerBoxes();

    QTimer boxHand;
};
