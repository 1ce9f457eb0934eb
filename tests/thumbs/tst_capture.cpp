// SPDX-License-Identifier: MIT
#include "probe/mediafacts.h"
#include "support/standintool.h"
#include "thumbs/contactsheet.h"
#include "thumbs/framegrabs.h"
#include "thumbs/timestamp.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <memory>

using namespace Qt::StringLiterals;

using FrameReport = std::pair<int, QString>;

// A fake ffmpeg first on PATH, keyed by its seek argument S: it records its arguments in
// "argv.S", its pid in "pid.S" and S in "started"; then it hangs if "hang.S" exists, waits for the
// grab named in "after.S" to finish if that file exists, writes "out.S" (if any) to standard
// output, and notes S in "finished".
class CaptureTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    // Qt Test calls this before every test and every data row, so no row sees the files or reports
    // of another.
    void init();
    // A slot named with _data fills the table for the slot of the same name, which then runs once
    // for each row.
    void timestampText_data();
    void timestampText();
    void seekArgument_data();
    void seekArgument();
    void seeksSpreadOverTheFile_data();
    void seeksSpreadOverTheFile();
    void captureLabel_data();
    void captureLabel();
    void grabsNineFramesWithExactArguments_data();
    void grabsNineFramesWithExactArguments();
    void framesFinishingOutOfOrderAreShownInOrder_data();
    void framesFinishingOutOfOrderAreShownInOrder();
    void undecodableFramesKeepTheirPlace_data();
    void undecodableFramesKeepTheirPlace();
    void capturedFramesAreNoLongerHeldByTheGrabs();
    void grabsDrawTheSheetAsFramesArrive();
    void toolFailureEndsCapture_data();
    void toolFailureEndsCapture();
    void cancelStopsAfterTheReportedFrame();
    void cancelDuringTheGrabsReapsThemAll();

private:
    // The S under which the fake files everything about a frame: with an interval of 10, frame 3
    // has the key "30". It follows m_interval, so a test that changes the interval must do so
    // before it plans anything. The :: is needed because the test slot of the same name hides the
    // free function.
    QString key(int frame) const { return ::seekArgument(captureTime(frame, m_interval)); }
    // Creates the file "what.S" that steers the fake for that frame; without bytes it is an empty
    // marker, which is enough for "hang".
    void plan(const QString &what, int frame, const QByteArray &bytes = {});
    QStringList logged(const QString &log) const;
    QStringList argumentsOfFrame(int frame) const;
    QList<int> grabsStillRunning() const;
    // With cancelAt 0 no report asks to stop, since the frames are numbered from 1.
    StepResult<CapturedFrames> capture(const QString &path, int width, int cancelAt = 0,
                                       int timeoutMs = toolTimeoutMs);

    std::unique_ptr<QTemporaryDir> m_tool;
    QByteArray m_originalPath;
    // Each progress call of the last capture, as frame number and label.
    QList<FrameReport> m_reports;
    double m_interval = 10.0;
    // Made anew for each test, so that a cancel asked for in one does not reach the next.
    std::unique_ptr<RunCancel> m_cancel;
};

// The tests tell frames apart by size, which a JPEG keeps exactly, whereas its colours may shift.
static QByteArray jpegOf(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG");
    return bytes;
}

// A file that is missing reads as empty, so the logs can be polled before any fake has written to
// them.
static QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// QVERIFY and QCOMPARE return from this function alone: the failure is recorded, but the caller
// carries on.
static void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

void CaptureTest::initTestCase()
{
    // Taken before the first init() changes PATH; init() builds on this copy each time, so the
    // directories do not pile up.
    m_originalPath = qgetenv("PATH");
}

void CaptureTest::cleanupTestCase()
{
    qputenv("PATH", m_originalPath);
}

void CaptureTest::init()
{
    m_reports.clear();
    m_interval = 10.0;
    m_cancel = std::make_unique<RunCancel>();
    // Replacing the old directory also removes it, with the logs and markers of the previous row.
    m_tool = std::make_unique<QTemporaryDir>();
    QVERIFY(m_tool->isValid());
    const QByteArray dir = QFile::encodeName(m_tool->path());
    // The key is $2 because the arguments begin with "-ss S". Arguments are recorded with a NUL
    // after each, so spaces and line breaks in them survive. The pid is written before the hang,
    // and exec keeps it, so it then names the sleep itself. The progress line goes to standard
    // error, as standard output may carry nothing but the image. "done.S" is made after the line
    // in "finished", so a grab that waits for another is also logged after it.
    QVERIFY(writeStandInTool(
        m_tool->filePath(QStringLiteral("ffmpeg")),
        QStringLiteral("dir=%1\n").arg(shellQuoted(m_tool->path())) +
            QStringLiteral("key=$2\n"
                           "printf '%s\\0' \"$@\" > \"$dir/argv.$key\"\n"
                           "echo $$ > \"$dir/pid.$key\"\n"
                           "echo \"$key\" >> \"$dir/started\"\n"
                           "echo 'frame=    1 fps=0.0 q=2.0 size=N/A' >&2\n"
                           "[ -f \"$dir/hang.$key\" ] && exec sleep 300\n"
                           "if [ -f \"$dir/after.$key\" ]; then\n"
                           "  other=$(cat \"$dir/after.$key\")\n"
                           "  while [ ! -e \"$dir/done.$other\" ]; do sleep 0.05; done\n"
                           "fi\n"
                           "[ -f \"$dir/out.$key\" ] && cat \"$dir/out.$key\"\n"
                           "echo \"$key\" >> \"$dir/finished\"\n"
                           ": > \"$dir/done.$key\"\n"
                           "exit 0\n")));
    // The fake is found before any real ffmpeg, while the rest of PATH still supplies the cat and
    // sleep that the script calls.
    qputenv("PATH", dir + ':' + m_originalPath);
}

void CaptureTest::plan(const QString &what, int frame, const QByteArray &bytes)
{
    // The fake looks for these files as it runs, so they have to be there before the grabs start.
    writeFile(m_tool->filePath(what + u'.' + key(frame)), bytes);
}

QStringList CaptureTest::logged(const QString &log) const
{
    // The line break after the last entry would otherwise give an empty one, and the counts would
    // be off by one.
    return QString::fromUtf8(readFile(m_tool->filePath(log))).split(u'\n', Qt::SkipEmptyParts);
}

QStringList CaptureTest::argumentsOfFrame(int frame) const
{
    const QByteArray record = readFile(m_tool->filePath(QStringLiteral("argv.") + key(frame)));
    QStringList arguments = QString::fromUtf8(record).split(QChar(u'\0'));
    // Every argument ends with a NUL, so the split leaves one empty piece after the last. Dropping
    // just that one keeps arguments that are empty themselves, and a missing record gives an empty
    // list.
    arguments.removeLast();
    return arguments;
}

QList<int> CaptureTest::grabsStillRunning() const
{
    QList<int> running;
    for (int frame = 1; frame <= frameCount; ++frame) {
        // A frame that was never started has no pid file, which reads as 0 and is passed over.
        const int pid =
            readFile(m_tool->filePath(QStringLiteral("pid.") + key(frame))).trimmed().toInt();
        // A reaped process has no entry left; an unreaped one would linger as a zombie.
        if (pid > 0 && QFile::exists(QStringLiteral("/proc/%1").arg(pid)))
            running.append(frame);
    }
    return running;
}

StepResult<CapturedFrames> CaptureTest::capture(const QString &path, int width, int cancelAt,
                                                int timeoutMs)
{
    // Returning false is how a progress step asks to stop: with cancelAt 3, the third report is
    // still noted and then ends the capture.
    const ProgressStep afterFrame = [this, cancelAt](int value, const QString &label) {
        m_reports.append({value, label});
        return value != cancelAt;
    };
    // The grabs are destroyed when this function returns, so a later grabsStillRunning() shows
    // what outlived them.
    FrameGrabs grabs(path, m_interval, width, timeoutMs);
    grabs.start();
    return captureFrames(grabs, afterFrame, *m_cancel);
}

void CaptureTest::timestampText_data()
{
    QTest::addColumn<float>("seconds");
    QTest::addColumn<QString>("text");

    QTest::newRow("zero") << 0.0f << "00:00:00";
    QTest::newRow("rounds down") << 59.4f << "00:00:59";
    // The time is rounded to whole seconds before it is split: 59.5 becomes 60, so the minute
    // moves on.
    QTest::newRow("half rounds up") << 59.5f << "00:01:00";
    // The largest float below one half. Adding 0.5f to it gives exactly 1.0f, so rounding done
    // that way in float would show a second too many.
    QTest::newRow("just under half") << 0.49999997f << "00:00:00";
    QTest::newRow("minutes") << 90.0f << "00:01:30";
    QTest::newRow("hours") << 3725.2f << "01:02:05";
    // 90061 is 86400 + 3661, and the whole day is dropped.
    QTest::newRow("all fields") << 90061.0f << "01:01:01";
    QTest::newRow("hours wrap at a day") << 86400.0f << "00:00:00";
    // Rounds up to 86400 and only then wraps; wrapping first would show 24:00:00.
    QTest::newRow("rounding wraps at a day") << 86399.5f << "00:00:00";
    // Rounds to 359999, which is four days (345600) and 14399 seconds, one short of four hours.
    QTest::newRow("largest probe time") << 359999.4f << "03:59:59";
    QTest::newRow("sign dropped") << -75.0f << "00:01:15";
}

void CaptureTest::timestampText()
{
    QFETCH(float, seconds);
    QFETCH(QString, text);

    QCOMPARE(::timestampText(seconds), text);
}

void CaptureTest::seekArgument_data()
{
    QTest::addColumn<double>("time");
    QTest::addColumn<QString>("argument");

    // Six significant digits, not six decimals: three digits before the point leave three after
    // it.
    QTest::newRow("six digits") << 386.6666666666667 << "386.667";
    QTest::newRow("negative") << -13.333333333333334 << "-13.3333";
    // No point and no exponent for a whole number.
    QTest::newRow("whole") << 3600.0 << "3600";
    QTest::newRow("zero") << 0.0 << "0";
    QTest::newRow("trailing zeros dropped") << 12.5 << "12.5";
}

void CaptureTest::seekArgument()
{
    QFETCH(double, time);
    QFETCH(QString, argument);

    QCOMPARE(::seekArgument(time), argument);
}

void CaptureTest::seeksSpreadOverTheFile_data()
{
    QTest::addColumn<float>("duration");
    QTest::addColumn<QStringList>("seeks");

    // Up to twenty minutes the last frame lies a tenth of the file before its end; from then on
    // two minutes before it, with no jump where the two meet.
    QTest::newRow("no duration") << 0.0f << QStringList(9, u"0"_s);
    // A tenth of the file is 6 seconds, and frame n is taken at n times that.
    QTest::newRow("one minute") << 60.0f
                                << QStringList{"6", "12", "18", "24", "30", "36", "42", "48", "54"};
    // Near two minutes a fixed margin of two minutes would leave no room for the frames, here even
    // less than none (119.9 - 120), so these rows hold the interval to a tenth: 11.99.
    QTest::newRow("just under two minutes")
        << 119.9f << QStringList{"11.99", "23.98", "35.97", "47.96", "59.95",
                                 "71.94", "83.93", "95.92", "107.91"};
    QTest::newRow("two minutes") << 120.0f << QStringList{"12", "24", "36", "48", "60",
                                                          "72", "84", "96", "108"};
    QTest::newRow("two minutes and a second")
        << 121.0f
        << QStringList{"12.1", "24.2", "36.3", "48.4", "60.5", "72.6", "84.7", "96.8", "108.9"};
    QTest::newRow("two minutes ten")
        << 130.0f << QStringList{"13", "26", "39", "52", "65", "78", "91", "104", "117"};
    QTest::newRow("five minutes") << 300.0f << QStringList{"30",  "60",  "90",  "120", "150",
                                                           "180", "210", "240", "270"};
    QTest::newRow("ten minutes") << 600.0f << QStringList{"60",  "120", "180", "240", "300",
                                                          "360", "420", "480", "540"};
    // The last row before the rules change: a tenth gives 119.9, while two minutes before the end
    // would give 1079 / 9 = 119.889.
    QTest::newRow("a second under twenty minutes")
        << 1199.0f << QStringList{"119.9", "239.8", "359.7", "479.6", "599.5",
                                  "719.4", "839.3", "959.2", "1079.1"};
    // Both rules agree here: 1200 / 10 and (1200 - 120) / 9 are both 120.
    QTest::newRow("twenty minutes")
        << 1200.0f << QStringList{"120", "240", "360", "480", "600", "720", "840", "960", "1080"};
    // The last frame lies at 7200 - 120 = 7080, so the interval is 7080 / 9 = 786.667.
    QTest::newRow("two hours") << 7200.0f
                               << QStringList{"786.667", "1573.33", "2360",    "3146.67", "3933.33",
                                              "4720",    "5506.67", "6293.33", "7080"};
}

void CaptureTest::seeksSpreadOverTheFile()
{
    QFETCH(float, duration);
    QFETCH(QStringList, seeks);

    const double interval = captureIntervalFor(duration);
    // Collects the second argument of each grab, the value after "-ss", so that interval, capture
    // time and number format are checked together.
    QStringList arguments;
    for (int n = 1; n <= frameCount; ++n)
        arguments.append(grabArguments(n, interval, u"a.mkv"_s).at(1));
    QCOMPARE(arguments, seeks);
}

void CaptureTest::captureLabel_data()
{
    QTest::addColumn<int>("frame");
    QTest::addColumn<double>("interval");
    QTest::addColumn<QString>("label");

    // 3 * 386.67 is 1160.01 seconds, shown as 00:19:20.
    QTest::newRow("third frame") << 3 << 386.67 << "Generowanie miniaturki 3/9 (00:19:20)...";
    QTest::newRow("first frame") << 1 << 12.0 << "Generowanie miniaturki 1/9 (00:00:12)...";
    // 9 * 400.3833 is 3603.45 seconds, which rounds down to 01:00:03.
    QTest::newRow("last frame") << 9 << 400.3833279079861
                                << "Generowanie miniaturki 9/9 (01:00:03)...";
    // The time is -20 seconds, and the label drops the sign as timestampText does.
    QTest::newRow("negative interval") << 2 << -10.0 << "Generowanie miniaturki 2/9 (00:00:20)...";
}

void CaptureTest::captureLabel()
{
    QFETCH(int, frame);
    QFETCH(double, interval);
    QFETCH(QString, label);

    QCOMPARE(::captureLabel(frame, interval), label);
}

void CaptureTest::grabsNineFramesWithExactArguments_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("pathArgument");
    QTest::addColumn<int>("width");

    // Quotes, dollar sign and semicolon must reach the tool unchanged, which they would not if the
    // command went through a shell unquoted.
    QTest::newRow("shell characters, one at a time") << "/tmp/my \"best\" 'film' $HOME;*.mkv"
                                                     << "/tmp/my \"best\" 'film' $HOME;*.mkv" << 1;
    // ffmpeg would read a name with a leading dash as an option, so the path is expected with "./"
    // before it.
    QTest::newRow("option-like, four at a time") << "-film.mkv"
                                                 << "./-film.mkv" << 4;
}

void CaptureTest::grabsNineFramesWithExactArguments()
{
    QFETCH(QString, path);
    QFETCH(QString, pathArgument);
    QFETCH(int, width);
    // Set before the first plan(), whose file names are made from it. The value has more digits
    // than the seek arguments can show, so rounding is tested too.
    m_interval = 400.3833279079861;
    QList<QByteArray> jpegs;
    for (int frame = 1; frame <= 9; ++frame) {
        // Widths 41 to 49, a different one for each frame.
        jpegs.append(jpegOf(QSize(40 + frame, 30)));
        plan(QStringLiteral("out"), frame, jpegs.last());
    }
    // Written out and not computed, so that a change in the seek format cannot hide. Frame 6 lies
    // at 2402.29997, which six digits turn into 2402.3.
    const QStringList seeks{"400.383", "800.767", "1201.15", "1601.53", "2001.92",
                            "2402.3",  "2802.68", "3203.07", "3603.45"};
    // Whole seconds, rounded from the full time: frame 2 at 800.767 is 801 seconds, so 00:13:21.
    const QStringList times{"00:06:40", "00:13:21", "00:20:01", "00:26:42", "00:33:22",
                            "00:40:02", "00:46:43", "00:53:23", "01:00:03"};

    StepResult<CapturedFrames> result = capture(path, width);

    QVERIFY(std::holds_alternative<CapturedFrames>(result));
    const CapturedFrames captured = std::get<CapturedFrames>(result);
    // Each grab exactly once (the fakes may note their starts in any order).
    QStringList started = logged(QStringLiteral("started"));
    // Copied before sorting, because seeks is still needed in frame order below.
    QStringList expectedStarts = seeks;
    started.sort();
    expectedStarts.sort();
    QCOMPARE(started, expectedStarts);
    QCOMPARE(m_reports.size(), 9);
    for (int n = 1; n <= 9; ++n) {
        // "pipe:1" sends the image to standard output, the channel on which the fake writes it.
        const QStringList expected{"-ss",      seeks[n - 1], "-i", pathArgument, "-f",    "mjpeg",
                                   "-vframes", "1",          "-y", "-an",        "pipe:1"};
        QCOMPARE(argumentsOfFrame(n), expected);
        QCOMPARE(
            m_reports[n - 1],
            FrameReport(
                n, QStringLiteral("Generowanie miniaturki %1/9 (%2)...").arg(n).arg(times[n - 1])));
    }
    // The bytes must be those the tool wrote, not an image encoded again.
    QCOMPARE(captured.jpegs, jpegs);
    QCOMPARE(captured.frames.size(), 9);
    QCOMPARE(captured.frames[0].size(), QSize(41, 30));
    // The size is that of frame 9, the last one that decoded, not of the first.
    QCOMPARE(captured.frameSize, QSize(49, 30));
    QVERIFY(hasUsableFrame(captured));
}

void CaptureTest::framesFinishingOutOfOrderAreShownInOrder_data()
{
    QTest::addColumn<int>("width");

    // The width has to be more than 1: frame 1 waits for frame 3, which must be able to run beside
    // it.
    QTest::newRow("three at a time") << 3;
    QTest::newRow("all nine at once") << 9;
}

void CaptureTest::framesFinishingOutOfOrderAreShownInOrder()
{
    QFETCH(int, width);
    // Frame 1 ends only after frame 3, frame 4 only after frame 6; the last frame to decode in
    // frame order (8) is not the last to arrive (9 comes after it, but writes nothing).
    for (int frame = 1; frame <= 8; ++frame)
        plan(QStringLiteral("out"), frame, jpegOf(QSize(20 + frame, 10)));
    // The file holds the key of the frame to wait for: "after.10" contains "30".
    plan(QStringLiteral("after"), 1, key(3).toUtf8());
    plan(QStringLiteral("after"), 4, key(6).toUtf8());
    plan(QStringLiteral("after"), 9, key(8).toUtf8());

    StepResult<CapturedFrames> result = capture(QStringLiteral("a.mkv"), width);

    QVERIFY(std::holds_alternative<CapturedFrames>(result));
    const QStringList finished = logged(QStringLiteral("finished"));
    // Checks the test itself: had the frames finished in order, the comparison of the reports
    // would prove nothing.
    QVERIFY2(finished.indexOf(key(3)) < finished.indexOf(key(1)), qPrintable(finished.join(' ')));
    QList<FrameReport> inOrder;
    // Reports are expected in frame order, whatever the order in which the grabs end.
    for (int n = 1; n <= 9; ++n)
        inOrder.append({n, ::captureLabel(n, m_interval)});
    QCOMPARE(m_reports, inOrder);
    const CapturedFrames captured = std::get<CapturedFrames>(result);
    for (int k = 0; k < 8; ++k)
        QCOMPARE(captured.frames[k].size(), QSize(21 + k, 10));
    // Frame 9 wrote nothing, yet it keeps its place as a null image.
    QVERIFY(captured.frames[8].isNull());
    // Taken from frame 8 (20 + 8), the last in frame order that decoded.
    QCOMPARE(captured.frameSize, QSize(28, 10));
    QVERIFY(grabsStillRunning().isEmpty());
}

void CaptureTest::undecodableFramesKeepTheirPlace_data()
{
    // One letter per frame: 'j' a JPEG of width 10 + frame, 'g' bytes that are no image, 'e'
    // nothing.
    QTest::addColumn<QString>("outputs");
    // The size of the last frame that decodes; -1 by -1 is an invalid QSize and stands for none.
    QTest::addColumn<QSize>("frameSize");

    QTest::newRow("only the first four decode") << "jjjjeeeee" << QSize(14, 8);
    // The last 'j' is the seventh letter, so the width is 10 + 7.
    QTest::newRow("gaps") << "gjgjejjge" << QSize(17, 8);
    QTest::newRow("seek past the end") << "jjjjjjjje" << QSize(18, 8);
    QTest::newRow("none decodes") << "gegegegeg" << QSize(-1, -1);
}

void CaptureTest::undecodableFramesKeepTheirPlace()
{
    QFETCH(QString, outputs);
    QFETCH(QSize, frameSize);
    QList<QByteArray> planned;
    for (int frame = 1; frame <= 9; ++frame) {
        const QChar kind = outputs[frame - 1];
        planned.append(kind == u'j'   ? jpegOf(QSize(10 + frame, 8))
                       : kind == u'g' ? QByteArray("frame=1 not an image")
                                      : QByteArray());
        // Written for 'e' as well: the fake then prints an empty file, which is no output at all.
        plan(QStringLiteral("out"), frame, planned.last());
    }

    StepResult<CapturedFrames> result = capture(QStringLiteral("a.mkv"), 3);

    QVERIFY(std::holds_alternative<CapturedFrames>(result));
    const CapturedFrames captured = std::get<CapturedFrames>(result);
    QCOMPARE(m_reports.size(), 9);
    // Bytes that are no image are kept as they came, and no output is kept as an empty array, so
    // the index still names the frame.
    QCOMPARE(captured.jpegs, planned);
    QCOMPARE(captured.frames.size(), 9);
    for (int k = 0; k < 9; ++k)
        QCOMPARE(captured.frames[k].isNull(), outputs[k] != u'j');
    QCOMPARE(captured.frameSize, frameSize);
    // One decoded frame is enough to make the capture usable.
    QCOMPARE(hasUsableFrame(captured), frameSize.isValid());
}

// The run keeps a file's grabs with its other tools until the file's sheet has been uploaded,
// beside the next file's frames: by then the frames taken must be held nowhere else.
void CaptureTest::capturedFramesAreNoLongerHeldByTheGrabs()
{
    for (int frame = 1; frame <= 9; ++frame)
        plan(QStringLiteral("out"), frame, jpegOf(QSize(30 + frame, 20)));
    // Made here and not through capture(), because the grabs must still be alive when the frames
    // are checked.
    FrameGrabs grabs(QStringLiteral("a.mkv"), m_interval, 3);
    grabs.start();

    StepResult<CapturedFrames> result = captureFrames(
        grabs, [](int, const QString &) { return true; }, *m_cancel);

    QVERIFY(std::holds_alternative<CapturedFrames>(result));
    const CapturedFrames captured = std::get<CapturedFrames>(std::move(result));
    QCOMPARE(captured.frames.size(), 9);
    for (int k = 0; k < 9; ++k) {
        QCOMPARE(captured.frames.at(k).size(), QSize(31 + k, 20));
        // isDetached() holds only while no other object shares the data, so a copy of this frame
        // left in the grabs would fail here.
        QVERIFY2(captured.frames.at(k).isDetached(), qPrintable(QString::number(k + 1)));
        QVERIFY2(captured.jpegs.at(k).isDetached(), qPrintable(QString::number(k + 1)));
    }
}

// Every cell is drawn by the time the last frame is shown, out of order and with a frame that
// does not decode, and the sheet is the one drawn from the captured frames at once.
void CaptureTest::grabsDrawTheSheetAsFramesArrive()
{
    for (int frame = 1; frame <= 9; ++frame) {
        // Frame 5 gets no output, so its cell has to be drawn without an image.
        if (frame != 5)
            plan(QStringLiteral("out"), frame, jpegOf(QSize(64, 36)));
    }
    // Frame 1 arrives after frame 3 and frame 8 after frame 9, so cells at both ends of the sheet
    // come out of order.
    plan(QStringLiteral("after"), 1, key(3).toUtf8());
    plan(QStringLiteral("after"), 8, key(9).toUtf8());
    FrameGrabs grabs(QStringLiteral("a.mkv"), m_interval, 3);
    CellByCellSheet sheet(m_interval);
    // Connected before the start, so that no frame can arrive unseen.
    drawAsFramesArrive(grabs, sheet);
    grabs.start();
    // Never asks to stop, so the drawings below run to their end.
    const ProgressStep goOn = [](int, const QString &) {
        return true;
    };

    StepResult<CapturedFrames> result = captureFrames(grabs, goOn, *m_cancel);

    QVERIFY(std::holds_alternative<CapturedFrames>(result));
    const CapturedFrames captured = std::get<CapturedFrames>(std::move(result));
    QVERIFY(captured.frames[4].isNull());
    // The reference: the same frames, size and interval, drawn in one go.
    const std::optional<QImage> atOnce =
        drawContactSheet(captured.frames, captured.frameSize, m_interval, goOn);
    QVERIFY(atOnce);
    // No row of the sheet waits for a cell still to come: every cell has been drawn.
    QCOMPARE(sheet.finalRows(), atOnce->height());
    const std::optional<QImage> drawnAhead =
        sheet.finish(captured.frames, captured.frameSize, goOn);
    QVERIFY(drawnAhead);
    // QImage compares the contents, so one differing pixel fails the test.
    QVERIFY(*drawnAhead == *atOnce);
}

void CaptureTest::toolFailureEndsCapture_data()
{
    QTest::addColumn<bool>("missing");
    QTest::addColumn<int>("reportedFrames");

    QTest::newRow("ffmpeg missing") << true << 0;
    // Frames 1 to 4 are reported. The later ones may finish, but reports go in frame order and
    // cannot pass frame 5.
    QTest::newRow("frame five hangs while the others finish") << false << 4;
}

void CaptureTest::toolFailureEndsCapture()
{
    QFETCH(bool, missing);
    QFETCH(int, reportedFrames);
    for (int frame = 1; frame <= 9; ++frame)
        plan(QStringLiteral("out"), frame, jpegOf(QSize(16, 16)));
    // Frame 5 sleeps far longer than the timeout given below, so only the timeout can end it.
    plan(QStringLiteral("hang"), 5);
    // Frame 6 ends only after the test has seen frame 5 time out: it is then still running.
    plan(QStringLiteral("after"), 6, "never");
    // As the whole of PATH, an empty directory hides an ffmpeg installed on the machine as well.
    // init() sets PATH again for the next row.
    QTemporaryDir empty;
    if (missing)
        qputenv("PATH", QFile::encodeName(empty.path()));

    QTest::ignoreMessage(QtDebugMsg, "Could not start ffmpeg");
    // Frames 5 and 6 hold two of the three places, and the third is left for 7, 8 and 9 in turn.
    // The short timeout of 3000 ms keeps the wait for frame 5 brief.
    const StepResult<CapturedFrames> result = capture(QStringLiteral("a.mkv"), 3, 0, 3000);

    QVERIFY(std::holds_alternative<RunEnd>(result));
    // A tool that cannot be started and one that runs out of time must be told apart.
    QCOMPARE(std::get<RunEnd>(result), missing ? RunEnd::ToolFailed : RunEnd::ToolTimedOut);
    QCOMPARE(m_reports.size(), reportedFrames);
    // Covers frame 5, which timed out, and frame 6, which was still waiting in its loop.
    QVERIFY(grabsStillRunning().isEmpty());
    if (!missing) {
        // Frames 7 to 9 finished while frame 5 hung; 6 was killed; nothing after it started.
        QCOMPARE(logged(QStringLiteral("started")).size(), 9);
        QVERIFY(!logged(QStringLiteral("finished")).contains(key(6)));
    }
}

void CaptureTest::cancelStopsAfterTheReportedFrame()
{
    for (int frame = 1; frame <= 3; ++frame)
        plan(QStringLiteral("out"), frame, jpegOf(QSize(16, 16)));
    // The later frames would sleep for 300 seconds, so a capture that waited for them would show
    // in the clock.
    for (int frame = 4; frame <= 9; ++frame)
        plan(QStringLiteral("hang"), frame);
    QElapsedTimer clock;
    clock.start();

    // Three grabs at a time, and the report of frame 3 answers false.
    const StepResult<CapturedFrames> result = capture(QStringLiteral("a.mkv"), 3, 3);

    QVERIFY(std::holds_alternative<RunEnd>(result));
    QCOMPARE(std::get<RunEnd>(result), RunEnd::Canceled);
    // Well below the 300 seconds of the sleep, but with ample room for a slow machine.
    QVERIFY2(clock.elapsed() < 20000, "the hanging grabs were waited for");
    QCOMPARE(m_reports.size(), 3);
    // The report that asked for the stop is itself kept; 3 * 10 seconds gives 00:00:30.
    QCOMPARE(m_reports.last(),
             FrameReport(3, QStringLiteral("Generowanie miniaturki 3/9 (00:00:30)...")));
    QVERIFY(grabsStillRunning().isEmpty());
}

void CaptureTest::cancelDuringTheGrabsReapsThemAll()
{
    // With every frame hanging, no grab frees its place, so just the first three can ever start.
    for (int frame = 1; frame <= 9; ++frame)
        plan(QStringLiteral("hang"), frame);
    // What a cancel request does (see wireCancel) once the first three grabs run.
    QTimer poll;
    // The timer fires only if the capture handles events while it waits, so the test depends on
    // that as well.
    connect(&poll, &QTimer::timeout, this, [this] {
        // The count stays at 3, so later ticks may call cancel() again before the capture returns.
        if (logged(QStringLiteral("started")).size() == 3)
            m_cancel->cancel();
    });
    poll.start(20);
    QElapsedTimer clock;
    clock.start();

    const StepResult<CapturedFrames> result = capture(QStringLiteral("a.mkv"), 3);

    QVERIFY(std::holds_alternative<RunEnd>(result));
    QCOMPARE(std::get<RunEnd>(result), RunEnd::Canceled);
    QVERIFY2(clock.elapsed() < 20000, "the wait went on after the cancel");
    // No grab had finished, so there was no frame to report.
    QVERIFY(m_reports.isEmpty());
    // A place freed by the cancel must not be given to frame 4.
    QCOMPARE(logged(QStringLiteral("started")).size(), 3);
    QVERIFY(grabsStillRunning().isEmpty());
}

// Supplies main(), which runs the private slots as tests. The include after it is needed because a
// class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(CaptureTest)
#include "tst_capture.moc"
