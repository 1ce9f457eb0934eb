// SPDX-License-Identifier: MIT
#include "app/hostsettings.h"
#include "app/run.h"
#include "submit/randomgenerator.h"
#include "support/httppeer.h"
#include "windowlog.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QFile>
#include <QImage>
#include <QMessageBox>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

// A cancel asks the application to exit, after which every later wait loop of the process returns
// at once; so each case runs in a fresh copy of this test, started by the test itself.
static const char childVariable[] = "OPISGEN_RUNSEQUENCE_CHILD";

namespace {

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
};

// Fake tools first on PATH, two videos, the loopback peer as both hosts, a stand-in browser, and
// a hand that answers every box, noting its title and texts.
class RunBench
{
public:
    RunBench(Fault fault);

    QString video(const QString &name) const { return dir.filePath(name); }
    int run(const QStringList &names);

    QTemporaryDir dir;
    HttpPeer peer;
    BrowserStandIn browser;
    WindowLog log;
    QStringList boxes;

private:
    void writeTool(const QString &name, const QString &script);
    QString breakTool(const QString &tool, const QString &whenProbing);
    void answerBoxes();

    QTimer boxHand;
};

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

RunBench::RunBench(Fault fault)
{
    QImage frame(160, 90, QImage::Format_RGB32);
    for (int y = 0; y < frame.height(); ++y) {
        for (int x = 0; x < frame.width(); ++x)
            frame.setPixel(x, y, qRgb(x * 255 / 160, y * 255 / 90, (x * y) % 256));
    }
    frame.save(dir.filePath(QStringLiteral("frame.jpg")), "JPG");
    // A video's bytes are the play time its fake probe reports.
    const QList<QPair<QString, QByteArray>> videos = {{QStringLiteral("first.mkv"), "00:00:10.00"},
                                                      {QStringLiteral("second.mkv"), "00:02:30.00"}};
    for (const auto &[name, duration] : videos) {
        QFile file(video(name));
        if (file.open(QIODevice::WriteOnly))
            file.write(duration);
    }

    QString probeHook;
    if (fault == Fault::SecondFileGrabsCannotStart)
        probeHook = breakTool(QStringLiteral("ffmpeg"), video(QStringLiteral("second.mkv")));
    if (fault == Fault::SecondFileReportCannotStart)
        probeHook = breakTool(QStringLiteral("mediainfo"), video(QStringLiteral("first.mkv")));
    writeTool(QStringLiteral("mediainfo"),
              QStringLiteral("#!/bin/sh\nprintf 'General\\nComplete name : %s\\n' \"$1\"\n"));
    writeTool(QStringLiteral("ffmpeg"),
              QStringLiteral("#!/bin/sh\nPATH=/usr/bin:/bin\n"
                             "if [ \"$1\" = -i ]; then\n%1"
                             "  printf '  Duration: %s, start: 0.000000\\n' \"$(cat \"$2\")\" >&2\n"
                             "  exit 1\nfi\nexec cat '%2'\n")
                  .arg(probeHook, dir.filePath(QStringLiteral("frame.jpg"))));
    qputenv("PATH", (dir.path() + QLatin1Char(':') + qEnvironmentVariable("PATH")).toLocal8Bit());

    peer.listen();
    peer.setResponder([this, fault](const HttpPeer::Request &request) {
        if (request.target == "/up.php")
            return HttpPeer::linkPage(
                QByteArray("http://127.0.0.1/i/") +
                QByteArray::number(peer.requests().size()) + ".png");
        HttpPeer::Reply reply;
        reply.stall = fault == Fault::CancelWhileDescriptionIsSent;
        return reply;
    });
    if (fault == Fault::CancelWhileDescriptionIsSent) {
        QObject::connect(&peer, &HttpPeer::requestReceived, &peer, [this] {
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
    RandomGenerator random(1);
    const int exitCode = runOpisgen(paths, random, Hosts{host, host});
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    return exitCode;
}

void RunBench::writeTool(const QString &name, const QString &script)
{
    QFile file(dir.filePath(name));
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(script.toUtf8());
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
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
        if (!box || !box->isVisible())
            continue;
        boxes.append(box->windowTitle() + QStringLiteral(": ") + box->text());
        box->accept();
    }
}

// What the peer was sent, in order: each request's target, and the file name of an upload.
QStringList uploadNames(const QList<HttpPeer::Request> &requests)
{
    static const QRegularExpression fileName(QStringLiteral("filename=\"([^\"]*)\""));
    QStringList names;
    for (const HttpPeer::Request &request : requests) {
        const QRegularExpressionMatch match = fileName.match(QString::fromLatin1(request.body));
        names.append(QString::fromLatin1(request.target) +
                     (match.hasMatch() ? QLatin1Char(' ') + match.captured(1) : QString()));
    }
    return names;
}

// Runs the current case in a fresh copy of this test; what it wrote when it failed, else nothing.
QByteArray failureInChild(const char *function)
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(childVariable), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    QString testName = QString::fromLatin1(function);
    if (QTest::currentDataTag())
        testName += QLatin1Char(':') + QString::fromLatin1(QTest::currentDataTag());
    child.start(QCoreApplication::applicationFilePath(), {testName});
    if (!child.waitForFinished(240000))
        return "the case did not end within 240 s: " + child.readAll();
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        return child.readAll();
    return {};
}

// One step of the window as the run shows it: the range, then the value, then the label.
struct Step
{
    QString range;
    int value;
    QString label;
};

// The rows a window shows for those steps: each step sets its value before its label, so a new
// value first appears under the label before it. A step that changes nothing repeats a row.
QStringList rowsOf(const QList<Step> &steps)
{
    QStringList rows;
    QString label;
    for (const Step &step : steps) {
        if (!label.isNull())
            rows.append(QStringLiteral("%1 | %2 | %3").arg(step.range).arg(step.value).arg(label));
        label = step.label;
        rows.append(QStringLiteral("%1 | %2 | %3").arg(step.range).arg(step.value).arg(label));
    }
    return rows;
}

// The steps of one file: nine frames at those times, nine cells, the sheet's upload.
QList<Step> fileSteps(const QStringList &frameTimes)
{
    QList<Step> steps;
    for (int n = 1; n <= 9; ++n)
        steps.append({QStringLiteral("1..9"), n,
                      QStringLiteral("Generowanie miniaturki %1/9 (%2)...")
                          .arg(n)
                          .arg(frameTimes[n - 1])});
    for (int n = 1; n <= 9; ++n)
        steps.append(
            {QStringLiteral("1..9"), n, QStringLiteral("Skalowanie miniaturek (%1/9)...").arg(n)});
    steps.append({QStringLiteral("0..100"), 100, QStringLiteral("Wysylanie miniaturek...")});
    return steps;
}

QStringList settled(const QStringList &rows)
{
    QStringList kept;
    for (const QString &row : rows) {
        if (uploadSettled(row) && (kept.isEmpty() || kept.constLast() != row))
            kept.append(row);
    }
    return kept;
}

} // namespace

class RunSequenceTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void twoFileRunShowsEveryStep();
    void runEnds_data();
    void runEnds();
};

void RunSequenceTest::twoFileRunShowsEveryStep()
{
    if (!qEnvironmentVariableIsSet(childVariable)) {
        const QByteArray failure = failureInChild("twoFileRunShowsEveryStep");
        QVERIFY2(failure.isEmpty(), failure.constData());
        return;
    }
    RunBench bench(Fault::None);

    const int exitCode = bench.run({QStringLiteral("first.mkv"), QStringLiteral("second.mkv")});

    QCOMPARE(exitCode, 0);
    // 10 s of play: a frame every second. 150 s: every 30 s / 9, rounded to the second.
    const QList<Step> steps =
        QList<Step>{{QStringLiteral("1..9"), 0, QStringLiteral("Generowanie miniaturek...")}} +
        fileSteps({QStringLiteral("00:00:01"), QStringLiteral("00:00:02"),
                   QStringLiteral("00:00:03"), QStringLiteral("00:00:04"),
                   QStringLiteral("00:00:05"), QStringLiteral("00:00:06"),
                   QStringLiteral("00:00:07"), QStringLiteral("00:00:08"),
                   QStringLiteral("00:00:09")}) +
        fileSteps({QStringLiteral("00:00:03"), QStringLiteral("00:00:07"),
                   QStringLiteral("00:00:10"), QStringLiteral("00:00:13"),
                   QStringLiteral("00:00:17"), QStringLiteral("00:00:20"),
                   QStringLiteral("00:00:23"), QStringLiteral("00:00:27"),
                   QStringLiteral("00:00:30")}) +
        QList<Step>{{QStringLiteral("0..100"), 100, QStringLiteral("Wysylanie zrzutu 1/3...")},
                    {QStringLiteral("0..100"), 100, QStringLiteral("Wysylanie zrzutu 2/3...")},
                    {QStringLiteral("0..100"), 100, QStringLiteral("Wysylanie zrzutu 3/3...")}};
    QCOMPARE(settled(bench.log.rows()), settled(rowsOf(steps)));
    QCOMPARE(uploadNames(bench.peer.requests()),
             QStringList({QStringLiteral("/up.php thumbs.png"), QStringLiteral("/up.php thumbs.png"),
                          QStringLiteral("/up.php scr0.jpg"), QStringLiteral("/up.php scr1.jpg"),
                          QStringLiteral("/up.php scr2.jpg"),
                          QStringLiteral("/generator/prepare.php")}));
    // The page is named after the first file's bytes.
    const QByteArray id = QCryptographicHash::hash("00:00:10.00", QCryptographicHash::Md5).toHex();
    QCOMPARE(bench.browser.opened,
             QList<QUrl>{bench.peer.url(QStringLiteral("/generator/?id=") + QString::fromLatin1(id))});
    QCOMPARE(bench.boxes, QStringList());
}

void RunSequenceTest::runEnds_data()
{
    QTest::addColumn<QStringList>("videos");
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<QStringList>("sent");
    QTest::addColumn<QString>("lastRow");

    const QStringList both = {QStringLiteral("first.mkv"), QStringLiteral("second.mkv")};
    const QString failed = QStringLiteral("Blad: Nie udalo sie uruchomic programu %1 albo nie "
                                          "skonczyl on pracy w ciagu 30 s.\nPlik: VIDEOS/second.mkv");
    const QString firstSheet = QStringLiteral("/up.php thumbs.png");
    QTest::newRow("second file's grabs cannot start")
        << both << Fault::SecondFileGrabsCannotStart << 2
        << QStringList{failed.arg(QStringLiteral("ffmpeg"))} << QStringList{firstSheet}
        << QStringLiteral("0..100 | 100 | Wysylanie miniaturek...");
    QTest::newRow("second file's report cannot start")
        << both << Fault::SecondFileReportCannotStart << 2
        << QStringList{failed.arg(QStringLiteral("mediainfo"))} << QStringList{firstSheet}
        << QStringLiteral("0..100 | 100 | Wysylanie miniaturek...");
    QTest::newRow("every path missing")
        << QStringList{QStringLiteral("gone.mkv"), QStringLiteral("gone too.mkv")} << Fault::None
        << 0 << QStringList() << QStringList()
        << QStringLiteral("1..9 | 0 | Generowanie miniaturek...");
    // The click is handled when the next cell is shown; its label is not shown any more.
    QTest::newRow("cancel while drawing")
        << QStringList{QStringLiteral("first.mkv")} << Fault::CancelWhileDrawing << 1
        << QStringList() << QStringList()
        << QStringLiteral("1..9 | 4 | Skalowanie miniaturek (3/9)...");
    QTest::newRow("cancel while the description is sent")
        << both << Fault::CancelWhileDescriptionIsSent << 1 << QStringList()
        << QStringList{firstSheet,
                       firstSheet,
                       QStringLiteral("/up.php scr0.jpg"),
                       QStringLiteral("/up.php scr1.jpg"),
                       QStringLiteral("/up.php scr2.jpg"),
                       QStringLiteral("/generator/prepare.php")}
        << QStringLiteral("0..100 | 100 | Wysylanie zrzutu 3/3...");
}

void RunSequenceTest::runEnds()
{
    if (!qEnvironmentVariableIsSet(childVariable)) {
        const QByteArray failure = failureInChild("runEnds");
        QVERIFY2(failure.isEmpty(), failure.constData());
        return;
    }
    QFETCH(QStringList, videos);
    QFETCH(Fault, fault);
    QFETCH(int, exitCode);
    QFETCH(QStringList, boxes);
    QFETCH(QStringList, sent);
    QFETCH(QString, lastRow);
    RunBench bench(fault);

    const int code = bench.run(videos);

    QCOMPARE(code, exitCode);
    QCOMPARE(bench.boxes, boxes.replaceInStrings(QStringLiteral("VIDEOS"), bench.dir.path()));
    QCOMPARE(uploadNames(bench.peer.requests()), sent);
    QCOMPARE(bench.log.rows().constLast(), lastRow);
    QVERIFY(bench.browser.opened.isEmpty());
}

QTEST_MAIN(RunSequenceTest)
#include "runsequencetest.moc"
