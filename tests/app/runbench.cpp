// SPDX-License-Identifier: MIT
#include "runbench.h"

#include "app/hostsettings.h"
#include "app/run.h"
#include "submit/randomgenerator.h"
#include "support/standintool.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QImage>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>

namespace {

// Sets up a controlled run and drives it: the constructor writes a test frame, two text files
// posing as videos and two shell scripts posing as the tools, then puts their folder on PATH and
// starts the loopback peer. The chosen fault is built in as extra shell lines, as a stalled reply
// or as a queued click on Cancel. While run() is inside runOpisgen, a timer answers the message
// boxes. A bench serves one run, since run() removes the browser handler that only the constructor
// installs.
QPushButton *cancelButton(QProgressDialog &window)
{
    return window.findChild<QPushButton *>();
}

// Clicked once the current step has returned to the run, as a user's click would be handled.
void clickCancelSoon(QProgressDialog &window)
{
    QMetaObject::invokeMethod(
        &window, [&window] { QTest::mouseClick(cancelButton(window), Qt::LeftButton); },
        Qt::QueuedConnection);
}

} // namespace

RunBench::RunBench(Fault fault)
{
    QImage frame(160, 90, QImage::Format_RGB32);
    for (int y = 0; y < frame.height(); ++y) {
        // The scaling keeps each channel within a byte: the last column gives 159 * 255 / 160 =
        // 253, the last row 89 * 255 / 90 = 252.
        for (int x = 0; x < frame.width(); ++x)
            frame.setPixel(x, y, qRgb(x * 255 / 160, y * 255 / 90, (x * y) % 256));
    }
    frame.save(dir.filePath(QStringLiteral("frame.jpg")), "JPG");
    // A video's bytes are the play time its fake probe reports.
    const QList<QPair<QString, QByteArray>> videos = {
        {QStringLiteral("first.mkv"), "00:00:10.00"},
        {QStringLiteral("second.mkv"), "00:02:30.00"}};
    for (const auto &[name, duration] : videos) {
        QFile file(video(name));
        if (file.open(QIODevice::WriteOnly))
            file.write(duration);
    }

    QString probeHook;
    if (fault == Fault::SecondFileGrabsCannotStart)
        probeHook = breakTool(QStringLiteral("ffmpeg"), video(QStringLiteral("second.mkv")));
    // Triggered by the first video, so that mediainfo is already broken when the second one's
    // report is asked for.
    if (fault == Fault::SecondFileReportCannotStart)
        probeHook = breakTool(QStringLiteral("mediainfo"), video(QStringLiteral("first.mkv")));
    writeStandInTool(dir.filePath(QStringLiteral("mediainfo")),
                     QStringLiteral("printf 'General\\nComplete name : %s\\n' \"$1\"\n"));
    // exec, so that killing the tool kills the sleep.
    const QString second = video(QStringLiteral("second.mkv"));
    if (fault == Fault::SecondFileProbeHangs)
        probeHook = QStringLiteral("  [ \"$2\" = '%1' ] && exec sleep 300\n").arg(second);
    // A probe is called with -i first and the video as $2; a grab has the video as $4.
    const QString grabHook =
        fault == Fault::SecondFileGrabsHang
            ? QStringLiteral("[ \"$4\" = '%1' ] && exec sleep 300\n").arg(second)
            : QString();
    // With -i first, the script prints the duration to stderr and exits with 1, as ffmpeg does
    // when given no output file; for first.mkv the line reads "Duration: 00:00:10.00, start:
    // 0.000000". Any other call writes the JPEG to stdout. PATH is set before the hooks, which
    // call chmod, mv and sleep.
    writeStandInTool(
        dir.filePath(QStringLiteral("ffmpeg")),
        QStringLiteral("PATH=/usr/bin:/bin\n"
                       "if [ \"$1\" = -i ]; then\n%1"
                       "  printf '  Duration: %s, start: 0.000000\\n' \"$(cat \"$2\")\" >&2\n"
                       "  exit 1\nfi\n%3exec cat '%2'\n")
            .arg(probeHook, dir.filePath(QStringLiteral("frame.jpg")), grabHook));
    qputenv("PATH", (dir.path() + QLatin1Char(':') + qEnvironmentVariable("PATH")).toLocal8Bit());

    peer.listen();
    peer.setResponder([this, fault](const HttpPeer::Request &request) {
        if (request.target == "/up.php")
            return HttpPeer::linkPage(QByteArray("http://127.0.0.1/i/") +
                                      QByteArray::number(peer.requests().size()) + ".png");
        HttpPeer::Reply reply;
        reply.stall = fault == Fault::CancelWhileDescriptionIsSent;
        return reply;
    });
    if (fault == Fault::CancelWhileDescriptionIsSent) {
        QObject::connect(&peer, &HttpPeer::requestReceived, &peer, [this] {
            // Uploads raise this signal too, so the target is checked to click only during the
            // description's post.
            if (peer.requests().constLast().target == "/generator/prepare.php")
                clickCancelSoon(*log.window());
        });
    }
    if (fault == Fault::CancelWhileDrawing) {
        log.onRow = [](QProgressDialog &window, const QString &label) {
            if (label == u"Skalowanie miniaturek (3/9)...")
                clickCancelSoon(window);
        };
    }
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &browser, "open");
    QObject::connect(&boxHand, &QTimer::timeout, &boxHand, [this] { answerBoxes(); });
    boxHand.start(20);
}

int RunBench::run(const QStringList &names)
{
    QStringList paths;
    for (const QString &name : names)
        paths.append(video(name));
    const QString host = QStringLiteral("127.0.0.1:%1").arg(peer.port());
    // A fixed seed repeats the same draws, 41, 18467 and 6334 first, which among ten candidates
    // pick indexes 0, 5 and 1.
    RandomGenerator random(1);
    const int exitCode = runOpisgen(paths, random, Settings{Hosts{host, host}, limits});
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    return exitCode;
}

// Shell lines for the fake probe: while probing that video, the tool is replaced (by a rename, so
// that a run of it going on is untouched) with one whose interpreter does not exist, which
// cannot be started.
QString RunBench::breakTool(const QString &tool, const QString &whenProbing)
{
    const QString target = dir.filePath(tool);
    return QStringLiteral("  if [ \"$2\" = '%1' ]; then\n"
                          "    printf '#!/nonexistent/sh\\n' > '%2.new'\n"
                          "    chmod 700 '%2.new' && mv '%2.new' '%2'\n"
                          "  fi\n")
        .arg(whenProbing, target);
}

void RunBench::answerBoxes()
{
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        auto *box = qobject_cast<QMessageBox *>(window);
        // An accepted box is hidden but can stay in the list until it is destroyed; skipping it
        // keeps it from being noted twice.
        if (!box || !box->isVisible())
            continue;
        QString note = box->windowTitle() + QStringLiteral(": ") + box->text();
        if (!box->informativeText().isEmpty())
            note += QStringLiteral(" | ") + box->informativeText();
        boxes.append(note);
        box->accept();
    }
}
