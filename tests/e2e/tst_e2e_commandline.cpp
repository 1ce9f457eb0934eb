// SPDX-License-Identifier: MIT
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

struct Outcome
{
    bool finished = false;
    QProcess::ExitStatus status = QProcess::CrashExit;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// opisgen in the folder with no display at all: whatever tries to open a window fails at once.
Outcome runWithoutDisplay(const QString &folder, const QStringList &arguments)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString &name : {u"DISPLAY"_s, u"WAYLAND_DISPLAY"_s, u"QT_QPA_PLATFORM"_s})
        environment.remove(name);
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(folder);
    process.start(QStringLiteral(OPISGEN_BINARY), arguments);
    Outcome outcome;
    outcome.finished = process.waitForFinished(60000);
    outcome.status = process.exitStatus();
    outcome.exitCode = process.exitCode();
    outcome.out = process.readAllStandardOutput();
    outcome.err = process.readAllStandardError();
    return outcome;
}

} // namespace

// Help and version are answered on standard output without a window; a file of that name is
// still a video to work through.
class CommandLineTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void answersWithoutWindow_data();
    void answersWithoutWindow();
    void fileNamedLikeAnOptionIsWorkedThrough();

private:
    QTemporaryDir folder;
};

void CommandLineTest::answersWithoutWindow_data()
{
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QByteArray>("firstLine");

    QTest::newRow("--help") << u"--help"_s << QByteArray("Usage: opisgen [VIDEO]...");
    QTest::newRow("-h") << u"-h"_s << QByteArray("Usage: opisgen [VIDEO]...");
    QTest::newRow("--version") << u"--version"_s << QByteArray("opisgen " OPISGEN_VERSION);
}

void CommandLineTest::answersWithoutWindow()
{
    QFETCH(QString, argument);
    QFETCH(QByteArray, firstLine);

    const Outcome outcome = runWithoutDisplay(folder.path(), {argument});

    QVERIFY(outcome.finished);
    QCOMPARE(outcome.status, QProcess::NormalExit);
    QCOMPARE(outcome.exitCode, 0);
    QCOMPARE(outcome.out.split('\n').first(), firstLine);
    QCOMPARE(outcome.err, QByteArray());
}

void CommandLineTest::fileNamedLikeAnOptionIsWorkedThrough()
{
    QFile video(QDir(folder.path()).filePath(u"--help"_s));
    QVERIFY(video.open(QIODevice::WriteOnly));
    video.close();

    const Outcome outcome = runWithoutDisplay(folder.path(), {u"--help"_s});

    // It went for its window, which needs the display it does not have: one line says so.
    QVERIFY(outcome.finished);
    QCOMPARE(outcome.status, QProcess::NormalExit);
    QCOMPARE(outcome.exitCode, 2);
    QCOMPARE(outcome.out, QByteArray());
    QCOMPARE(outcome.err, QByteArray("opisgen: could not connect to a display: neither DISPLAY nor "
                                     "WAYLAND_DISPLAY is set\n"));
}

QTEST_GUILESS_MAIN(CommandLineTest)
#include "tst_e2e_commandline.moc"
