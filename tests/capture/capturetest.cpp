// SPDX-License-Identifier: MIT
#include "thumbs/capture.h"

#include "thumbs/timestamp.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using FrameReport = std::pair<int, QString>;

// A fake ffmpeg first on PATH: call n records its arguments in "argv.n", then hangs if "hang.n"
// exists, else writes "out.n" (if any) to standard output.
class CaptureTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void timestampText_data();
    void timestampText();
    void seekArgument_data();
    void seekArgument();
    void captureLabel_data();
    void captureLabel();
    void grabsNineFramesWithExactArguments_data();
    void grabsNineFramesWithExactArguments();
    void undecodableFramesKeepTheirPlace_data();
    void undecodableFramesKeepTheirPlace();
    void toolFailureEndsCapture_data();
    void toolFailureEndsCapture();
    void cancelStopsAfterTheReportedFrame();

private:
    void planOutput(int call, const QByteArray &bytes);
    int callCount() const;
    QStringList argumentsOfCall(int call) const;
    // Frames are reported as 1 to 9, so the default cancelAt of 0 matches none and the capture
    // runs on.
    StepResult<CapturedFrames> capture(const QString &path, double interval, int cancelAt = 0,
                                       int timeoutMs = toolTimeoutMs);

    // Made anew by init(), so that the call numbers start at 1 again and no planned output is left
    // over.
    std::unique_ptr<QTemporaryDir> m_tool;
    QByteArray m_originalPath;
    QList<FrameReport> m_reports;
};

// The size is what tells the test images apart, as they all have the same colour; callers vary the
// width by call number.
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

// A file that cannot be opened reads as empty, which callCount() relies on when the fake tool has
// never run.
static QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A failed check here marks the test as failed but returns only from this helper; the caller goes
// on.
static void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

void CaptureTest::initTestCase()
{
    m_originalPath = qgetenv("PATH");
}

void CaptureTest::cleanupTestCase()
{
    qputenv("PATH", m_originalPath);
}

// QtTest calls this before each test function and again before each of its data rows.
void CaptureTest::init()
{
    m_reports.clear();
    m_tool = std::make_unique<QTemporaryDir>();
    QVERIFY(m_tool->isValid());
    const QByteArray dir = QFile::encodeName(m_tool->path());
    // Without a count file the number starts from 0, so the first call is 1. Arguments are
    // recorded with a NUL after each, which keeps spaces and quotes intact. The progress line goes
    // to standard error and must not turn up in the captured bytes. exec puts sleep in the shell's
    // place, so killing the process ends the sleep too. The final exit 0 makes a call with no
    // planned output succeed with empty output.
    writeFile(m_tool->filePath(QStringLiteral("ffmpeg")),
              "#!/bin/sh\n"
              "dir='" +
                  dir +
                  "'\n"
                  "n=$(( $(cat \"$dir/count\" 2>/dev/null || echo 0) + 1 ))\n"
                  "echo $n > \"$dir/count\"\n"
                  "printf '%s\\0' \"$@\" > \"$dir/argv.$n\"\n"
                  "echo 'frame=    1 fps=0.0 q=2.0 size=N/A' >&2\n"
                  "[ -f \"$dir/hang.$n\" ] && exec sleep 300\n"
                  "[ -f \"$dir/out.$n\" ] && cat \"$dir/out.$n\"\n"
                  "exit 0\n");
    // The tool is only found on PATH if it is executable.
    QVERIFY(QFile::setPermissions(m_tool->filePath(QStringLiteral("ffmpeg")),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                      QFileDevice::ExeOwner));
    // The old PATH stays behind the new directory because the script itself needs cat and sleep.
    // Starting from the saved value also undoes the PATH that an earlier row has set.
    qputenv("PATH", dir + ':' + m_originalPath);
}

void CaptureTest::planOutput(int call, const QByteArray &bytes)
{
    writeFile(m_tool->filePath(QStringLiteral("out.%1").arg(call)), bytes);
}

int CaptureTest::callCount() const
{
    // The script's echo leaves a newline after the number; empty content converts to 0.
    return readFile(m_tool->filePath(QStringLiteral("count"))).trimmed().toInt();
}

QStringList CaptureTest::argumentsOfCall(int call) const
{
    const QByteArray record = readFile(m_tool->filePath(QStringLiteral("argv.%1").arg(call)));
    QStringList arguments = QString::fromUtf8(record).split(QChar(u'\0'));
    // The NUL after the last argument leaves one empty piece at the end of the split: "-ss", NUL,
    // "12", NUL gives "-ss", "12" and "".
    arguments.removeLast();
    return arguments;
}

StepResult<CapturedFrames> CaptureTest::capture(const QString &path, double interval, int cancelAt,
                                                int timeoutMs)
{
    // The report is stored before the answer is given, so the frame that cancels is among the
    // reports. Returning false asks for the stop.
    const ProgressStep afterFrame = [this, cancelAt](int value, const QString &label) {
        m_reports.append({value, label});
        return value != cancelAt;
    };
    return captureFrames(path, interval, afterFrame, timeoutMs);
}

void CaptureTest::timestampText_data()
{
    QTest::addColumn<float>("seconds");
    QTest::addColumn<QString>("text");

    QTest::newRow("zero") << 0.0f << "00:00:00";
    QTest::newRow("rounds down") << 59.4f << "00:00:59";
    QTest::newRow("half rounds up") << 59.5f << "00:01:00";
    // The largest float below one half: adding 0.5f to it in float arithmetic gives 1, so rounding
    // that way would show one second.
    QTest::newRow("just under half") << 0.49999997f << "00:00:00";
    QTest::newRow("minutes") << 90.0f << "00:01:30";
    QTest::newRow("hours") << 3725.2f << "01:02:05";
    // 90061 is 86400 + 3661: the full day is dropped and 3661 seconds remain.
    QTest::newRow("all fields") << 90061.0f << "01:01:01";
    QTest::newRow("hours wrap at a day") << 86400.0f << "00:00:00";
    // Rounding has to come before the wrap: 86399.5 becomes 86400, which is a whole day and shows
    // as zero.
    QTest::newRow("rounding wraps at a day") << 86399.5f << "00:00:00";
    // Rounds to 359999; less four days (345600) that is 14399 seconds, one short of four hours.
    QTest::newRow("largest probe time") << 359999.4f << "03:59:59";
    QTest::newRow("sign dropped") << -75.0f << "00:01:15";
}

void CaptureTest::timestampText()
{
    QFETCH(float, seconds);
    QFETCH(QString, text);

    // The leading :: picks the free function; the plain name would be this test's own slot, which
    // takes no arguments.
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

void CaptureTest::captureLabel_data()
{
    QTest::addColumn<int>("frame");
    QTest::addColumn<double>("interval");
    QTest::addColumn<QString>("label");

    // The time is frame times interval: 3 * 386.67 = 1160.01 seconds, shown as 00:19:20.
    QTest::newRow("third frame") << 3 << 386.67 << "Generowanie miniaturki 3/9 (00:19:20)...";
    QTest::newRow("first frame") << 1 << 12.0 << "Generowanie miniaturki 1/9 (00:00:12)...";
    QTest::newRow("last frame") << 9 << 400.3833279079861
                                << "Generowanie miniaturki 9/9 (01:00:03)...";
    // 2 * -10 is -20 seconds, and the label shows it without the sign.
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

    // Quotes, $, ; and * must arrive as they are, in one argument, with no shell expanding them.
    QTest::newRow("shell characters") << "/tmp/my \"best\" 'film' $HOME;*.mkv"
                                      << "/tmp/my \"best\" 'film' $HOME;*.mkv";
    // A leading dash would make ffmpeg read the name as an option; "./" keeps it the same file.
    QTest::newRow("option-like") << "-film.mkv"
                                 << "./-film.mkv";
}

void CaptureTest::grabsNineFramesWithExactArguments()
{
    QFETCH(QString, path);
    QFETCH(QString, pathArgument);
    QList<QByteArray> jpegs;
    for (int call = 1; call <= 9; ++call) {
        // Widths 41 to 49 make each image different, so a frame in the wrong place is noticed.
        jpegs.append(jpegOf(QSize(40 + call, 30)));
        planOutput(call, jpegs.last());
    }
    // Multiples of the interval in six significant digits: the third is 1201.14998..., written
    // 1201.15.
    const QStringList seeks{"400.383", "800.767", "1201.15", "1601.53", "2001.92",
                            "2402.3",  "2802.68", "3203.07", "3603.45"};
    // The same times rounded to whole seconds: the second, 800.767, becomes 801, which is
    // 00:13:21.
    const QStringList times{"00:06:40", "00:13:21", "00:20:01", "00:26:42", "00:33:22",
                            "00:40:02", "00:46:43", "00:53:23", "01:00:03"};

    StepResult<CapturedFrames> result = capture(path, 400.3833279079861);

    QVERIFY(std::holds_alternative<CapturedFrames>(result));
    const CapturedFrames captured = std::get<CapturedFrames>(result);
    QCOMPARE(callCount(), 9);
    QCOMPARE(m_reports.size(), 9);
    for (int n = 1; n <= 9; ++n) {
        const QStringList expected{"-ss",      seeks[n - 1], "-i", pathArgument, "-f",    "mjpeg",
                                   "-vframes", "1",          "-y", "-an",        "pipe:1"};
        // The order counts as well: -ss stands before -i, where ffmpeg applies it to the input.
        QCOMPARE(argumentsOfCall(n), expected);
        QCOMPARE(
            m_reports[n - 1],
            FrameReport(
                n, QStringLiteral("Generowanie miniaturki %1/9 (%2)...").arg(n).arg(times[n - 1])));
    }
    QCOMPARE(captured.jpegs, jpegs);
    QCOMPARE(captured.frames.size(), 9);
    QCOMPARE(captured.frames[0].size(), QSize(41, 30));
    // The common size comes from the last frame, 49 wide, and not from the first, 41 wide.
    QCOMPARE(captured.frameSize, QSize(49, 30));
    QVERIFY(hasUsableFrame(captured));
}

void CaptureTest::undecodableFramesKeepTheirPlace_data()
{
    // One letter per call: 'j' a JPEG of width 10 + call, 'g' bytes that are no image, 'e' nothing.
    QTest::addColumn<QString>("outputs");
    QTest::addColumn<QSize>("frameSize");

    QTest::newRow("only the first four decode") << "jjjjeeeee" << QSize(14, 8);
    // Calls 2, 4, 6 and 7 give images; the last of them, 10 + 7 = 17 wide, sets the frame size.
    QTest::newRow("gaps") << "gjgjejjge" << QSize(17, 8);
    QTest::newRow("seek past the end") << "jjjjjjjje" << QSize(18, 8);
    // QSize(-1, -1) is Qt's invalid size, from which the test also expects hasUsableFrame() to be
    // false.
    QTest::newRow("none decodes") << "gegegegeg" << QSize(-1, -1);
}

void CaptureTest::undecodableFramesKeepTheirPlace()
{
    QFETCH(QString, outputs);
    QFETCH(QSize, frameSize);
    QList<QByteArray> planned;
    for (int call = 1; call <= 9; ++call) {
        const QChar kind = outputs[call - 1];
        planned.append(kind == u'j'   ? jpegOf(QSize(10 + call, 8))
                       : kind == u'g' ? QByteArray("frame=1 not an image")
                                      : QByteArray());
        // For 'e' this makes an empty file, so the call succeeds and prints nothing.
        planOutput(call, planned.last());
    }

    StepResult<CapturedFrames> result = capture(QStringLiteral("a.mkv"), 10.0);

    QVERIFY(std::holds_alternative<CapturedFrames>(result));
    const CapturedFrames captured = std::get<CapturedFrames>(result);
    QCOMPARE(m_reports.size(), 9);
    // The raw bytes are kept for every call, even where they are no image.
    QCOMPARE(captured.jpegs, planned);
    QCOMPARE(captured.frames.size(), 9);
    // A frame that does not decode stays as a null image, so that the later ones keep their index.
    for (int k = 0; k < 9; ++k)
        QCOMPARE(captured.frames[k].isNull(), outputs[k] != u'j');
    QCOMPARE(captured.frameSize, frameSize);
    QCOMPARE(hasUsableFrame(captured), frameSize.isValid());
}

void CaptureTest::toolFailureEndsCapture_data()
{
    QTest::addColumn<bool>("missing");
    QTest::addColumn<int>("reportedFrames");

    QTest::newRow("ffmpeg missing") << true << 0;
    // Calls 1 to 4 finish and are reported; the fifth never gets as far as a report.
    QTest::newRow("hangs at frame five") << false << 4;
}

void CaptureTest::toolFailureEndsCapture()
{
    QFETCH(bool, missing);
    QFETCH(int, reportedFrames);
    for (int call = 1; call <= 9; ++call)
        planOutput(call, jpegOf(QSize(16, 16)));
    planOutput(5, QByteArray());
    // The script only tests that the file exists, so it can be empty.
    writeFile(m_tool->filePath(QStringLiteral("hang.5")), QByteArray());
    QTemporaryDir empty;
    // With an empty directory as the whole PATH, neither the fake ffmpeg nor an installed one can
    // be found.
    if (missing)
        qputenv("PATH", QFile::encodeName(empty.path()));

    // Ten seconds is far below the script's sleep of 300, so the time limit is what ends the
    // hanging call.
    const StepResult<CapturedFrames> result = capture(QStringLiteral("a.mkv"), 10.0, 0, 10000);

    QVERIFY(std::holds_alternative<RunEnd>(result));
    QCOMPARE(std::get<RunEnd>(result), RunEnd::ToolFailed);
    QCOMPARE(m_reports.size(), reportedFrames);
}

void CaptureTest::cancelStopsAfterTheReportedFrame()
{
    // All nine outputs are ready, so only the cancel can end the capture at the third frame.
    for (int call = 1; call <= 9; ++call)
        planOutput(call, jpegOf(QSize(16, 16)));

    const StepResult<CapturedFrames> result = capture(QStringLiteral("a.mkv"), 10.0, 3);

    QVERIFY(std::holds_alternative<RunEnd>(result));
    QCOMPARE(std::get<RunEnd>(result), RunEnd::Canceled);
    // No fourth ffmpeg may be started once the report has answered false.
    QCOMPARE(callCount(), 3);
    QCOMPARE(m_reports.size(), 3);
    QCOMPARE(m_reports.last(),
             FrameReport(3, QStringLiteral("Generowanie miniaturki 3/9 (00:00:30)...")));
}

// The moc output is included below because the Q_OBJECT class is defined in this source file and
// not in a header.
QTEST_MAIN(CaptureTest)
#include "capturetest.moc"
