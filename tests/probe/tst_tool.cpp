// SPDX-License-Identifier: MIT
#include "probe/mediafacts.h"
#include "probe/tool.h"
#include "probe/toolprocess.h"
#include "support/standintool.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <memory>

// The fake tools live in a folder put first on PATH; each records its arguments, one per zero
// byte, in "<name>.argv" next to itself.
class ToolTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    // Qt calls this before every test function and again before every data row.
    void init();
    void toolsGetExactArguments_data();
    void toolsGetExactArguments();
    void eachToolIsReadFromItsOwnChannel();
    void largeOutputsAreReadInFull();
    void failedToolWritesDebugLine_data();
    void failedToolWritesDebugLine();
    void hangingToolIsKilledAtTimeout();
    void eventsAreHandledWhileAToolRuns();
    void toolsRunSideBySide();
    void cancelEndsTheWaitAndReapsTheTool();

private:
    void verifyReaped(const QString &pidFile);
    void writeTool(const QString &name, const QByteArray &body);
    QStringList recordedArguments(const QString &name) const;

    QTemporaryDir m_tools;
    // Stays empty: used as the whole PATH, it makes sure that no tool can be found.
    QTemporaryDir m_empty;
    // PATH as it was before the run; kept for restoring it and for building the changed one.
    QByteArray m_originalPath;
    RunCancel m_cancel; // never set: these runs are not cancelled
};

namespace {

// A tool started on its own, as a file's tools start each of theirs.
std::unique_ptr<ToolProcess> started(const QString &program, const QStringList &arguments,
                                     ToolChannel channel, int timeoutMs)
{
    auto tool = std::make_unique<ToolProcess>(program, arguments, channel, timeoutMs);
    tool->start();
    return tool;
}

// Runs a tool to its end and returns its raw bytes or the reason it ended early. The process is a
// temporary that lives until awaitOutput has returned, so it is already destroyed when the caller
// looks at the result.
StepResult<QByteArray> toolOutput(const QString &program, const QStringList &arguments,
                                  ToolChannel channel, const RunCancel &cancel,
                                  int timeoutMs = toolTimeoutMs)
{
    return awaitOutput(*started(program, arguments, channel, timeoutMs), cancel);
}

StepResult<QString> mediaReportOf(const QString &path, const RunCancel &cancel,
                                  int timeoutMs = toolTimeoutMs)
{
    return readMediaReport(*started(QStringLiteral("mediainfo"), mediaReportArguments(path),
                                    ToolChannel::StandardOutput, timeoutMs),
                           cancel);
}

// Unlike the helpers above, this one keeps the process in a variable, because it is used twice:
// first the wait, then the reading of its output. The duration may be read only if the wait
// returned no end reason.
StepResult<float> durationOf(const QString &path, const RunCancel &cancel,
                             int timeoutMs = toolTimeoutMs)
{
    const std::unique_ptr<ToolProcess> probe =
        started(QStringLiteral("ffmpeg"), durationProbeArguments(path), ToolChannel::StandardError,
                timeoutMs);
    if (const std::optional<RunEnd> end = awaitDurationProbe(*probe, cancel))
        return *end;
    return probedDuration(*probe);
}

} // namespace

// Points at a list on the stack of the test that is recording, and is null at other times. It is
// static because a Qt message handler is a plain function without an object.
static QStringList *debugLines = nullptr;
static QtMessageHandler previousHandler = nullptr;

// Swallows debug lines into the list while one is set. Warnings and worse go on to the handler
// that was there before, so QTest still sees them.
static void recordDebugLine(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtDebugMsg && debugLines)
        debugLines->append(text);
    else
        previousHandler(type, context, text);
}

// Puts a recording line in front of the body. The shell's printf repeats its format for each
// argument, so "-i" and "a.mkv" are stored as "-i", zero, "a.mkv", zero; spaces and line breaks
// inside an argument survive, which a line-based record would not allow.
void ToolTest::writeTool(const QString &name, const QByteArray &body)
{
    const QString path = m_tools.filePath(name);
    const QString record = QStringLiteral("printf '%s\\0' \"$@\" > %1\n")
                               .arg(shellQuoted(path + QStringLiteral(".argv")));
    QVERIFY(writeStandInTool(path, record + QString::fromUtf8(body)));
}

// Gives back the arguments of the last run. Without a record it returns a marker that matches no
// expected list, so a tool that never ran fails the comparison with a readable text.
QStringList ToolTest::recordedArguments(const QString &name) const
{
    QFile record(m_tools.filePath(name + QStringLiteral(".argv")));
    if (!record.open(QIODevice::ReadOnly))
        return {QStringLiteral("<not run>")};
    QStringList arguments = QString::fromUtf8(record.readAll()).split(QChar(u'\0'));
    // Each argument ends in a zero byte, so the split leaves one empty text after the last; two
    // arguments come out as three parts.
    arguments.removeLast();
    return arguments;
}

void ToolTest::initTestCase()
{
    QVERIFY(m_tools.isValid() && m_empty.isValid());
    m_originalPath = qgetenv("PATH");
    // The old PATH stays behind the fake folder because the scripts themselves need programs such
    // as head, tr and sleep.
    qputenv("PATH", QFile::encodeName(m_tools.path()) + ':' + m_originalPath);
}

void ToolTest::cleanupTestCase()
{
    qputenv("PATH", m_originalPath);
}

void ToolTest::init()
{
    // Without this a record left by an earlier row could pass for a call that never happened. The
    // scripts stay; a test writes those it needs.
    for (const QString &name : {QStringLiteral("mediainfo"), QStringLiteral("ffmpeg")})
        QFile::remove(m_tools.filePath(name + QStringLiteral(".argv")));
}

void ToolTest::toolsGetExactArguments_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("argument");

    QTest::newRow("plain") << "video.mkv"
                           << "video.mkv";
    // No shell may sit between the caller and the tool: quotes, $HOME, backticks and * have to
    // arrive untouched.
    QTest::newRow("shell characters") << "/tmp/my \"best\" 'film' $HOME `id`;*.mkv"
                                      << "/tmp/my \"best\" 'film' $HOME `id`;*.mkv";
    QTest::newRow("spaces and line break") << "  two  spaces\nand a break.mkv"
                                           << "  two  spaces\nand a break.mkv";
    QTest::newRow("non-ascii") << QString::fromUtf8("\u017c\u00f3\u0142w.mkv")
                               << QString::fromUtf8("\u017c\u00f3\u0142w.mkv");
    // The guard against options and protocols has to be applied on the way to the real call, not
    // just exist as a helper.
    QTest::newRow("option") << "--LogFile=/tmp/x"
                            << "./--LogFile=/tmp/x";
    QTest::newRow("protocol") << "concat:a.mkv|b.mkv"
                              << "./concat:a.mkv|b.mkv";
}

void ToolTest::toolsGetExactArguments()
{
    QFETCH(QString, path);
    QFETCH(QString, argument);
    // With an empty body the tool records its arguments and ends without output. That still counts
    // as a result below: an empty report and a float, not a failed run.
    writeTool(QStringLiteral("mediainfo"), "");
    writeTool(QStringLiteral("ffmpeg"), "");

    QVERIFY(std::holds_alternative<QString>(mediaReportOf(path, m_cancel)));
    QVERIFY(std::holds_alternative<float>(durationOf(path, m_cancel)));

    QCOMPARE(recordedArguments(QStringLiteral("mediainfo")), QStringList{argument});
    // Extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    QCOMPARE(recordedArguments(QStringLiteral("ffmpeg")),
             (QStringList{QStringLiteral("-i"), argument}));
}

void ToolTest::eachToolIsReadFromItsOwnChannel()
{
    // Exit codes and the other channel must not matter.
    writeTool(QStringLiteral("mediainfo"), "printf 'General\\nTytu\\305\\202 : Ko\\305\\204\\n'\n"
                                           "echo 'Duration: 00:00:01.00' >&2\n"
                                           "exit 3\n");
    // The standard output carries a decoy of 9 s; only the 100.5 s on standard error may be read.
    writeTool(QStringLiteral("ffmpeg"), "echo 'Duration: 00:00:09.00'\n"
                                        "echo 'Input #0' >&2\n"
                                        "echo '  Duration: 00:01:40.50, start: 0.0' >&2\n"
                                        "exit 1\n");

    const StepResult<QString> report = mediaReportOf(QStringLiteral("a.mkv"), m_cancel);
    const StepResult<float> duration = durationOf(QStringLiteral("a.mkv"), m_cancel);

    // The printf octal escapes 305 202 and 305 204 are UTF-8 bytes, so this also checks that the
    // report is decoded and not just passed on.
    QCOMPARE(std::get<QString>(report), QString::fromUtf8("General\nTytu\u0142 : Ko\u0144\n"));
    QCOMPARE(std::get<float>(duration), 100.5f);
}

void ToolTest::largeOutputsAreReadInFull()
{
    // Far more than a pipe holds, on both channels at once, with zero bytes in the data.
    writeTool(QStringLiteral("ffmpeg"), "head -c 3000000 /dev/zero | tr '\\000' e >&2\n"
                                        "head -c 2000000 /dev/zero\n"
                                        "printf end\n");

    // The script fills standard error first and gets to standard output only after its 3000000
    // bytes have been taken. A reader that left the unwanted channel full would block the tool
    // until the time limit.
    const StepResult<QByteArray> output =
        toolOutput(QStringLiteral("ffmpeg"), {}, ToolChannel::StandardOutput, m_cancel);
    const StepResult<QByteArray> log =
        toolOutput(QStringLiteral("ffmpeg"), {}, ToolChannel::StandardError, m_cancel);

    // 2000000 zero bytes plus the three of "end".
    QCOMPARE(std::get<QByteArray>(output).size(), 2000003);
    // Raw output is not cut at a zero byte; that happens only when it is decoded to text.
    QVERIFY(std::get<QByteArray>(output).endsWith(QByteArray(3, '\0') + "end"));
    QCOMPARE(std::get<QByteArray>(log), QByteArray(3000000, 'e'));
}

void ToolTest::failedToolWritesDebugLine_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<bool>("hangs");
    QTest::addColumn<QString>("debugLine");

    QTest::newRow("mediainfo missing") << "mediainfo" << false << "Could not start mediainfo";
    // A tool that is too slow writes the same line as a missing one; the two differ only in the
    // end reason.
    QTest::newRow("mediainfo too slow") << "mediainfo" << true << "Could not start mediainfo";
    QTest::newRow("ffmpeg missing") << "ffmpeg" << false << "Could not start ffmpeg";
    QTest::newRow("ffmpeg too slow") << "ffmpeg" << true << "Could not start ffmpeg";
}

void ToolTest::failedToolWritesDebugLine()
{
    QFETCH(QString, tool);
    QFETCH(bool, hangs);
    QFETCH(QString, debugLine);
    // The slow tool is found and hangs; for the missing one PATH is replaced completely, as an
    // installed mediainfo or ffmpeg further along would be started instead.
    if (hangs)
        writeTool(tool, "exec sleep 300\n");
    else
        qputenv("PATH", QFile::encodeName(m_empty.path()));
    QStringList lines;
    debugLines = &lines;
    previousHandler = qInstallMessageHandler(recordDebugLine);

    // A tool that cannot start would fail on every file; one over its limit only on this one.
    const RunEnd failedEnd = hangs ? RunEnd::ToolTimedOut : RunEnd::ToolFailed;
    // The outcome is only stored here. A failing QVERIFY would return at once, leaving PATH
    // changed and the handler writing to a list that no longer exists, so checks wait until
    // everything is restored.
    const bool failed = tool == u"mediainfo" ? mediaReportOf(QStringLiteral("a.mkv"), m_cancel,
                                                             500) == StepResult<QString>(failedEnd)
                                             : durationOf(QStringLiteral("a.mkv"), m_cancel, 500) ==
                                                   StepResult<float>(failedEnd);

    // The handler goes back first, then the pointer to the local list is cleared.
    qInstallMessageHandler(previousHandler);
    debugLines = nullptr;
    qputenv("PATH", QFile::encodeName(m_tools.path()) + ':' + m_originalPath);
    QVERIFY(failed);
    // Comparing the whole list also catches a line written twice or an extra one.
    QCOMPARE(lines, QStringList{debugLine});
}

void ToolTest::hangingToolIsKilledAtTimeout()
{
    const QString pidFile = m_tools.filePath(QStringLiteral("sleeper.pid"));
    // $$ is the shell's process number, and exec turns that same process into sleep. So the number
    // in the file is that of the process to be killed, with no child left over.
    writeTool(QStringLiteral("ffmpeg"),
              "echo $$ > '" + QFile::encodeName(pidFile) + "'\nexec sleep 300\n");
    // Nothing but the fixed debug lines may reach the log.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
    QElapsedTimer clock;
    // Started before the tool, so the measured time covers its whole limit.
    clock.start();

    const StepResult<QByteArray> output =
        toolOutput(QStringLiteral("ffmpeg"), {}, ToolChannel::StandardOutput, m_cancel, 2000);

    QCOMPARE(output, StepResult<QByteArray>(RunEnd::ToolTimedOut));
    // Not before the limit given (less the 5 % a coarse timer may fire early), and long before
    // the 30 s a tool gets when no limit is given: the bound tells the limit given from the one a
    // lost argument would fall back on.
    QVERIFY2(clock.elapsed() >= 1900, "gave up before the limit");
    QVERIFY2(clock.elapsed() < 25000, "did not keep to the limit given");
    verifyReaped(pidFile);
}

// Checks that the process whose number a fake tool wrote to pidFile is gone. It needs the run to
// be over and the file to be written.
void ToolTest::verifyReaped(const QString &pidFile)
{
    QFile pid(pidFile);
    QVERIFY(pid.open(QIODevice::ReadOnly));
    const pid_t sleeper = pid.readAll().trimmed().toInt();
    // Unreadable text turns into 0, and kill with 0 addresses the test's own process group, so
    // this check has to come before the call.
    QVERIFY(sleeper > 0);
    // Reaped, not only killed: a zombie would still answer.
    QCOMPARE(::kill(sleeper, 0), -1);
    // ESRCH means that no such process exists; another error such as EPERM would mean it is still
    // there.
    QCOMPARE(errno, ESRCH);
}

void ToolTest::eventsAreHandledWhileAToolRuns()
{
    writeTool(QStringLiteral("ffmpeg"), "sleep 1\nprintf done\n");
    ToolProcess tool(QStringLiteral("ffmpeg"), {}, ToolChannel::StandardOutput);
    bool toolWasRunning = false;
    // Fires 50 ms into a run of one second, and only if the wait handles events. A blocking wait
    // would leave the flag false. With the tool as its context, the lambda cannot run after the
    // tool is destroyed.
    QTimer::singleShot(50, &tool, [&] { toolWasRunning = !tool.isDone(); });

    tool.start();
    const ToolOutcome outcome = awaitTool(tool, m_cancel);

    QVERIFY2(toolWasRunning, "no event was handled while the tool ran");
    QCOMPARE(outcome, ToolOutcome::Finished);
    QCOMPARE(tool.output(), QByteArray("done"));
}

void ToolTest::toolsRunSideBySide()
{
    // Each tool waits for the other's mark, so they only both end when they run at the same time.
    const QByteArray mark = QFile::encodeName(m_tools.filePath(QStringLiteral("mark")));
    // With arguments a and b the script creates "mark.a", waits for "mark.b" and prints "a"; the
    // second tool does the reverse.
    writeTool(QStringLiteral("ffmpeg"), "touch '" + mark +
                                            ".'$1\n"
                                            "while [ ! -e '" +
                                            mark +
                                            ".'$2 ]; do sleep 0.05; done\n"
                                            "printf $1\n");
    ToolProcess first(QStringLiteral("ffmpeg"), {QStringLiteral("a"), QStringLiteral("b")},
                      ToolChannel::StandardOutput);
    ToolProcess second(QStringLiteral("ffmpeg"), {QStringLiteral("b"), QStringLiteral("a")},
                       ToolChannel::StandardOutput);

    // Both have to be started before either is awaited. Waiting for the first one alone would hold
    // it until its limit, as nobody would create "mark.b".
    first.start();
    second.start();

    QCOMPARE(awaitTool(first, m_cancel), ToolOutcome::Finished);
    QCOMPARE(awaitTool(second, m_cancel), ToolOutcome::Finished);
    // The outputs are joined by object, not by time, so the text is "ab" whichever ended first.
    QCOMPARE(first.output() + second.output(), QByteArray("ab"));
}

// The cancel ends the running wait and stops the tool; a wait after it stops its tool at once.
void ToolTest::cancelEndsTheWaitAndReapsTheTool()
{
    const QString pidFile = m_tools.filePath(QStringLiteral("cancelled.pid"));
    writeTool(QStringLiteral("ffmpeg"),
              "echo $$ > '" + QFile::encodeName(pidFile) + "'\nexec sleep 300\n");
    // What a cancel request does to the running wait (see wireCancel), once the tool runs.
    RunCancel cancel;
    QTimer poll;
    // Runs from the event loop of the wait itself. A missing file has size 0, so the cancel comes
    // only once the tool has written its number; verifyReaped needs that number.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (QFile(pidFile).size() > 0)
            cancel.cancel();
    });
    poll.start(10);
    QElapsedTimer clock;
    clock.start();

    const StepResult<QByteArray> output =
        toolOutput(QStringLiteral("ffmpeg"), {}, ToolChannel::StandardOutput, cancel);

    QCOMPARE(output, StepResult<QByteArray>(RunEnd::Canceled));
    // Neither the sleep of 300 s nor the default limit of 30 s can end the wait this early, so
    // only the cancel explains it.
    QVERIFY2(clock.elapsed() < 20000, "the wait went on after the cancel");
    verifyReaped(pidFile);
    QFile::remove(pidFile);
    ToolProcess later(QStringLiteral("ffmpeg"), {}, ToolChannel::StandardOutput);
    later.start();
    // The same RunCancel stays set, so a tool started afterwards is stopped too. A single wait
    // reports Stopped, where the step above reported Canceled.
    QCOMPARE(awaitTool(later, cancel), ToolOutcome::Stopped);
    // The clock was never restarted, so both waits together have to fit in the 20 s.
    QVERIFY2(clock.elapsed() < 20000, "a wait after the cancel went on");
}

// No display is needed, but the application object is: the timers and waits above depend on its
// event handling.
QTEST_GUILESS_MAIN(ToolTest)
#include "tst_tool.moc"
