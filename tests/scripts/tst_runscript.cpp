// SPDX-License-Identifier: MIT
#include "support/httppeer.h"
#include "support/standintool.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace Qt::StringLiterals;

// scripts/run and scripts/setup in a copy of the source tree whose build and system tools are
// stand-ins: what they install, which service they accept and what they print.
class RunScriptTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void runInstallsNoTestPackage();
    void withoutRootOrSudoOneLineSaysWhatToInstall();
    void testInstallLeavesNoNewServiceEnabled();
    void helpAndUnknownOptions_data();
    void helpAndUnknownOptions();
    void serviceOnThePortIsUsedOnlyWhenItIsThisBuild_data();
    void serviceOnThePortIsUsedOnlyWhenItIsThisBuild();
    void runsAtOnceShareOneService();
    void serviceOutlivesTheRunThatStartedIt();
    void boxTextsAreTold();

private:
    struct Outcome
    {
        int exitCode = -1;
        QString out;
        QString err;
    };
    std::unique_ptr<QProcess> startScript(const QString &script, const QStringList &arguments,
                                          const QString &path,
                                          const QProcessEnvironment &extra = {});
    static Outcome finish(QProcess &process);
    Outcome runScript(const QString &script, const QStringList &arguments, const QString &path);
    QStringList installedPackages() const;
    // A build whose service is the real opisgen-server and whose opisgen posts a description and
    // opens its page, after waiting for the file that WAIT_FOR names, when set.
    void standInBuildWithRealService();

    std::unique_ptr<QTemporaryDir> tree;
    QString tools;
};

void RunScriptTest::init()
{
    tree = std::make_unique<QTemporaryDir>();
    QVERIFY(tree->isValid());
    QVERIFY(QDir(tree->path()).mkpath(u"scripts"_s));
    for (const QString &script : {u"scripts/run"_s, u"scripts/setup"_s}) {
        const QString copy = tree->filePath(script);
        QVERIFY(QFile::copy(QStringLiteral(OPISGEN_SOURCE_DIR "/") + script, copy));
    }
    tools = tree->filePath(u"tools"_s);
    QVERIFY(QDir().mkpath(tools));
    // apt-get notes its arguments, one run a line; nothing is installed yet; the user is root.
    QVERIFY(writeStandInTool(tools + u"/apt-get"_s,
                             u"echo \"$*\" >> %1\n"_s.arg(shellQuoted(tree->filePath(u"apt"_s)))));
    QVERIFY(writeStandInTool(tools + u"/dpkg-query"_s, u"exit 1\n"_s));
    QVERIFY(writeStandInTool(tools + u"/id"_s, u"echo 0\n"_s));
}

std::unique_ptr<QProcess> RunScriptTest::startScript(const QString &script,
                                                     const QStringList &arguments,
                                                     const QString &path,
                                                     const QProcessEnvironment &extra)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"PATH"_s, path);
    environment.remove(u"DISPLAY"_s);
    environment.remove(u"WAYLAND_DISPLAY"_s);
    // The test's own offscreen platform is not a user's: opisgen runs in the script's Xvfb.
    environment.remove(u"QT_QPA_PLATFORM"_s);
    // Under the sanitizers' build opisgen runs here on a real X display, whose platform
    // libraries keep memory to the end; the leak checks of our own code are the unit tests'.
    environment.insert(u"ASAN_OPTIONS"_s, u"detect_leaks=0"_s);
    // A service started here keeps its data in the tree.
    environment.insert(u"XDG_DATA_HOME"_s, tree->filePath(u"data"_s));
    environment.insert(extra);
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment);
    process->start(tree->filePath(script), arguments);
    return process;
}

RunScriptTest::Outcome RunScriptTest::runScript(const QString &script, const QStringList &arguments,
                                                const QString &path)
{
    const std::unique_ptr<QProcess> process = startScript(script, arguments, path);
    return finish(*process);
}

RunScriptTest::Outcome RunScriptTest::finish(QProcess &process)
{
    Outcome outcome;
    if (process.state() == QProcess::Starting && !process.waitForStarted(30000))
        return outcome;
    // The event loop runs meanwhile, so that a peer of the test answers.
    if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 240000))
        process.kill();
    process.waitForFinished(5000);
    outcome.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    outcome.out = QString::fromUtf8(process.readAllStandardOutput());
    outcome.err = QString::fromUtf8(process.readAllStandardError());
    return outcome;
}

QStringList RunScriptTest::installedPackages() const
{
    QFile log(tree->filePath(u"apt"_s));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    QStringList packages;
    for (const QString &line : QString::fromUtf8(log.readAll()).split(u'\n')) {
        QStringList words = line.split(u' ', Qt::SkipEmptyParts);
        if (words.contains(u"install"_s))
            packages += words.filter(QRegularExpression(u"^[a-z0-9][a-z0-9.+-]+$"_s));
    }
    packages.removeAll(u"install"_s);
    return packages;
}

// The bar of the main job: the build stops the run, and by then apt-get has been asked for the
// build, the tools and Xvfb, and for nothing that only the tests or benchmarks use.
void RunScriptTest::runInstallsNoTestPackage()
{
    QVERIFY(writeStandInTool(tools + u"/cmake"_s, u"exit 1\n"_s));
    const Outcome outcome = runScript(u"scripts/run"_s, {}, tools + u":/usr/bin:/bin"_s);
    QCOMPARE(outcome.exitCode, 1);
    QVERIFY2(outcome.err.contains(u"The build failed; its whole output is in "_s),
             qPrintable(outcome.err));

    const QStringList installed = installedPackages();
    for (const QString &needed :
         {u"cmake"_s, u"qt6-base-dev"_s, u"ffmpeg"_s, u"mediainfo"_s, u"xvfb"_s, u"xauth"_s})
        QVERIFY2(installed.contains(needed), qPrintable(needed));
    QProcess list;
    list.start(tree->filePath(u"scripts/setup"_s), {u"--list"_s, u"test"_s});
    QVERIFY(list.waitForFinished(30000));
    QSet<QString> testOnly;
    for (const QString &package : QString::fromUtf8(list.readAllStandardOutput()).split(u'\n'))
        testOnly.insert(package);
    for (const QString &package : {u"postgresql"_s, u"nginx"_s, u"chromium"_s, u"clang"_s,
                                   u"slowhttptest"_s, u"libbenchmark-dev"_s, u"hyperfine"_s})
        testOnly.insert(package);
    for (const QString &package : installed) {
        if (package != u"xvfb"_s && package != u"xauth"_s && package != u"xdotool"_s)
            QVERIFY2(!testOnly.contains(package), qPrintable(package));
    }
}

void RunScriptTest::withoutRootOrSudoOneLineSaysWhatToInstall()
{
    QVERIFY(writeStandInTool(tools + u"/id"_s, u"echo 1000\n"_s));
    // A PATH without sudo: only what the script needs before it asks for root.
    for (const QString &tool : {u"bash"_s, u"grep"_s, u"sort"_s})
        QVERIFY(QFile::link(QStandardPaths::findExecutable(tool), tools + u'/' + tool));
    const Outcome outcome = runScript(u"scripts/setup"_s, {}, tools);

    QCOMPARE(outcome.exitCode, 2);
    QCOMPARE(outcome.err.count(u'\n'), 1);
    QVERIFY2(outcome.err.startsWith(u"scripts/setup: missing packages; as root, run: "
                                    u"apt-get install "_s),
             qPrintable(outcome.err));
    QVERIFY(outcome.err.contains(u" ffmpeg "_s));
    QVERIFY(!QFile::exists(tree->filePath(u"apt"_s)));
}

// Installing the test packages enables nginx here, as Debian's package does; the script disables
// it again and leaves alone what was enabled before.
void RunScriptTest::testInstallLeavesNoNewServiceEnabled()
{
    const QString units = tree->filePath(u"units"_s);
    const QString disabled = tree->filePath(u"disabled"_s);
    QFile before(units);
    QVERIFY(before.open(QIODevice::WriteOnly));
    before.write("ssh.service enabled enabled\n");
    before.close();
    QVERIFY(writeStandInTool(
        tools + u"/apt-get"_s,
        u"echo \"$*\" >> %1\n"
        "case \"$*\" in *install*) echo 'nginx.service enabled enabled' >> %2 ;; esac\n"_s.arg(
            shellQuoted(tree->filePath(u"apt"_s)), shellQuoted(units))));
    QVERIFY(writeStandInTool(tools + u"/systemctl"_s,
                             u"case \"$1\" in\n"
                             "  list-unit-files) cat %1 ;;\n"
                             "  disable) echo \"$3\" >> %2 ;;\n"
                             "esac\n"_s.arg(shellQuoted(units), shellQuoted(disabled))));
    // The policy file of the machine is not this test's business: its writing is a no-op here.
    QVERIFY(writeStandInTool(tools + u"/tee"_s, u"cat > /dev/null\n"_s));
    for (const QString &tool : {u"chmod"_s, u"rm"_s})
        QVERIFY(writeStandInTool(tools + u'/' + tool, u"exit 0\n"_s));

    const Outcome outcome = runScript(u"scripts/setup"_s, {u"test"_s}, tools + u":/usr/bin:/bin"_s);

    QVERIFY2(outcome.exitCode == 0, qPrintable(outcome.out + outcome.err));
    QVERIFY(installedPackages().contains(u"nginx"_s));
    QFile disables(disabled);
    QVERIFY(disables.open(QIODevice::ReadOnly));
    QCOMPARE(disables.readAll(), QByteArray("nginx.service\n"));
}

void RunScriptTest::serviceOnThePortIsUsedOnlyWhenItIsThisBuild_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("said");

    // BUILD stands for the hash of the stand-in service's binary.
    QTest::newRow("this build") << 200 << QByteArray("opisgen-server 9.9.9\nbuild BUILD\n") << 0
                                << u"The page is served: http://127.0.0.1:%1/generator/?id=abc"_s;
    QTest::newRow("another build of this version")
        << 200 << QByteArray("opisgen-server 9.9.9\nbuild sha256:0123\n") << 2
        << u"body: opisgen-server 9.9.9 build sha256:0123"_s;
    QTest::newRow("a build that names no build")
        << 200 << QByteArray("opisgen-server 9.9.9\n") << 2 << u"body: opisgen-server 9.9.9"_s;
    QTest::newRow("an older version") << 200 << QByteArray("opisgen-server 1.0.0\nbuild BUILD\n")
                                      << 2 << u"body: opisgen-server 1.0.0"_s;
    QTest::newRow("a build without /version")
        << 404 << QByteArray("Not Found") << 2 << u"HTTP/1.1 404"_s;
    QTest::newRow("another program")
        << 200 << QByteArray("<html>welcome</html>") << 2
        << u"Something other than opisgen-server 9.9.9 (build sha256:"_s;
}

// The build is a stand-in whose service is version 9.9.9 and whose opisgen opens the page of
// the description host named in its settings file.
void RunScriptTest::serviceOnThePortIsUsedOnlyWhenItIsThisBuild()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(int, exitCode);
    QFETCH(QString, said);
    QVERIFY(writeStandInTool(tools + u"/dpkg-query"_s, u"echo 'install ok installed'\n"_s));
    QVERIFY(writeStandInTool(tools + u"/cmake"_s, u"exit 0\n"_s));
    QVERIFY(QDir(tree->path()).mkpath(u"build/run/server"_s));
    QVERIFY(QDir(tree->path()).mkpath(u"build/run/app"_s));
    QVERIFY(writeStandInTool(tree->filePath(u"build/run/server/opisgen-server"_s),
                             u"echo 'opisgen-server 9.9.9'\n"_s));
    QFile standIn(tree->filePath(u"build/run/server/opisgen-server"_s));
    QVERIFY(standIn.open(QIODevice::ReadOnly));
    body.replace(
        "BUILD",
        "sha256:" +
            QCryptographicHash::hash(standIn.readAll(), QCryptographicHash::Sha256).toHex());
    QVERIFY(writeStandInTool(
        tree->filePath(u"build/run/app/opisgen"_s),
        u"host=$(sed -n 's/^descriptionHost=//p' \"$XDG_CONFIG_HOME/opisgen/opisgen.conf\")\n"
        "xdg-open \"http://$host/generator/?id=abc\"\n"_s));
    HttpPeer peer;
    QVERIFY(peer.listen());
    peer.setResponder([&](const HttpPeer::Request &request) {
        HttpPeer::Reply reply;
        if (request.target == "/version") {
            reply.status = status;
            reply.reason = status == 200 ? "OK" : "Not Found";
            reply.body = body;
        }
        return reply;
    });

    const Outcome outcome =
        runScript(u"scripts/run"_s,
                  {u"--port"_s, QString::number(peer.port()), tree->filePath(u"scripts/run"_s)},
                  tools + u":/usr/bin:/bin"_s);

    QVERIFY2(outcome.exitCode == exitCode, qPrintable(outcome.out + outcome.err));
    QVERIFY2((outcome.out + outcome.err).contains(said.arg(peer.port())),
             qPrintable(outcome.out + outcome.err));
    QStringList targets;
    for (const HttpPeer::Request &request : peer.requests())
        targets.append(QString::fromLatin1(request.target));
    QCOMPARE(targets, exitCode == 0 ? (QStringList{u"/version"_s, u"/generator/?id=abc"_s})
                                    : QStringList{u"/version"_s});
    if (exitCode == 2)
        QVERIFY(outcome.err.contains(u"scripts/run --port N"_s));
}

void RunScriptTest::helpAndUnknownOptions_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("said");

    QTest::newRow("--help") << u"--help"_s << 0 << u"usage: scripts/run [--port N]"_s;
    QTest::newRow("-h") << u"-h"_s << 0 << u"usage: scripts/run [--port N]"_s;
    QTest::newRow("unknown") << u"--stop"_s << 2 << u"scripts/run: unknown option \"--stop\""_s;
}

// Help goes to standard output and ends well; an unknown option is named on standard error. Both
// before anything is installed or built.
void RunScriptTest::helpAndUnknownOptions()
{
    QFETCH(QString, option);
    QFETCH(int, exitCode);
    QFETCH(QString, said);

    const Outcome outcome = runScript(u"scripts/run"_s, {option}, tools + u":/usr/bin:/bin"_s);

    QCOMPARE(outcome.exitCode, exitCode);
    QVERIFY2((exitCode == 0 ? outcome.out : outcome.err).startsWith(said),
             qPrintable(outcome.out + outcome.err));
    QVERIFY(!QFile::exists(tree->filePath(u"apt"_s)));
}

void RunScriptTest::standInBuildWithRealService()
{
    QVERIFY(writeStandInTool(tools + u"/dpkg-query"_s, u"echo 'install ok installed'\n"_s));
    QVERIFY(writeStandInTool(tools + u"/cmake"_s, u"exit 0\n"_s));
    QVERIFY(QDir(tree->path()).mkpath(u"build/run/server"_s));
    QVERIFY(QDir(tree->path()).mkpath(u"build/run/app"_s));
    QVERIFY(QFile::copy(QStringLiteral(OPISGEN_SERVER_BINARY),
                        tree->filePath(u"build/run/server/opisgen-server"_s)));
    QVERIFY(writeStandInTool(
        tree->filePath(u"build/run/app/opisgen"_s),
        u"[ -z \"$WAIT_FOR\" ] || while [ ! -e \"$WAIT_FOR\" ]; do sleep 0.2; done\n"
        "host=$(sed -n 's/^descriptionHost=//p' \"$XDG_CONFIG_HOME/opisgen/opisgen.conf\")\n"
        "id=00112233445566778899aabbccddeeff\n"
        "curl -fsS -o /dev/null -d \"mi=a&th=&fn=a.mkv&sc=&id=$id\" "
        "\"http://$host/generator/prepare.php\" || exit 3\n"
        "xdg-open \"http://$host/generator/?id=$id\"\n"_s));
}

namespace {

// A port that nothing listens on, as far as can be told, below the range the system hands out to
// outgoing connections: on a busy machine one of those may take a port from that range between
// this look and the service's start.
quint16 freePort()
{
    for (int tries = 0; tries < 100; ++tries) {
        const quint16 port = quint16(20000 + QRandomGenerator::global()->bounded(12000));
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, port))
            return port;
    }
    return 0;
}

// Whether anything accepts a connection on the port.
bool answers(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(5000);
}

} // namespace

// Two runs started together on a free port: one of them starts the service, the other waits for
// it and uses it; both get their page, and the one service is left running.
void RunScriptTest::runsAtOnceShareOneService()
{
    standInBuildWithRealService();
    const quint16 port = freePort();
    const QString path = tools + u":/usr/bin:/bin"_s;
    const QStringList arguments{u"--port"_s, QString::number(port),
                                tree->filePath(u"scripts/run"_s)};

    const std::unique_ptr<QProcess> first = startScript(u"scripts/run"_s, arguments, path);
    const std::unique_ptr<QProcess> second = startScript(u"scripts/run"_s, arguments, path);
    const Outcome one = finish(*first);
    const Outcome other = finish(*second);

    for (const Outcome &outcome : {one, other}) {
        QVERIFY2(outcome.exitCode == 0,
                 qPrintable(one.out + one.err + u"\n----\n"_s + other.out + other.err));
        QVERIFY2(
            outcome.out.contains(u"The page is served: http://127.0.0.1:%1/generator/"_s.arg(port)),
            qPrintable(outcome.out + outcome.err));
    }
    QCOMPARE(int((one.out + other.out).count(u"Started opisgen-server"_s)), 1);
    QCOMPARE(int((one.out + other.out).count(u"Using the opisgen-server"_s)), 1);
    QVERIFY(answers(port));
    // Left running for the page, as asked; stopped here by its pid.
    const QRegularExpressionMatch pid =
        QRegularExpression(u"pid (\\d+)\\)"_s).match(one.out + other.out);
    QVERIFY(pid.hasMatch());
    QProcess::execute(u"kill"_s, {pid.captured(1)});
}

// A run with --stop-service starts the service and ends while another run still uses it: the
// service stays until that run ends, and is stopped then.
void RunScriptTest::serviceOutlivesTheRunThatStartedIt()
{
    standInBuildWithRealService();
    const quint16 port = freePort();
    const QString path = tools + u":/usr/bin:/bin"_s;
    const QString go = tree->filePath(u"go"_s);
    const QString script = tree->filePath(u"scripts/run"_s);

    const std::unique_ptr<QProcess> starter = startScript(
        u"scripts/run"_s, {u"--port"_s, QString::number(port), u"--stop-service"_s, script}, path);
    QProcessEnvironment waits;
    waits.insert(u"WAIT_FOR"_s, go);
    QVERIFY(QTest::qWaitFor([&] { return answers(port); }, 120000));
    const std::unique_ptr<QProcess> user =
        startScript(u"scripts/run"_s, {u"--port"_s, QString::number(port), script}, path, waits);
    // The user has joined once it has said so, before it runs opisgen.
    QVERIFY(QTest::qWaitFor(
        [&] {
            return QDir(tree->filePath(u"build/opisgen-server-%1.users"_s.arg(port)))
                           .entryList(QDir::Files)
                           .size() == 2 ||
                   starter->state() == QProcess::NotRunning;
        },
        120000));
    const Outcome started = finish(*starter);
    QVERIFY2(started.exitCode == 0, qPrintable(started.out + started.err));
    QVERIFY2(started.out.contains(u"keeps running for the 1 other run(s) using it"_s),
             qPrintable(started.out));
    QVERIFY(answers(port));

    QFile(go).open(QIODevice::WriteOnly);
    const Outcome used = finish(*user);
    QVERIFY2(used.exitCode == 0, qPrintable(used.out + used.err));
    QVERIFY(used.out.contains(u"The page is served: "_s));
    QVERIFY2(used.out.contains(u"opisgen-server is stopped"_s), qPrintable(used.out));
    QVERIFY(QTest::qWaitFor([&] { return !answers(port); }, 30000));
}

// The real opisgen under Xvfb on a video and a path that does not exist: the box that names the
// missing path is closed, and its text is on standard error.
void RunScriptTest::boxTextsAreTold()
{
    standInBuildWithRealService();
    QVERIFY(QFile::remove(tree->filePath(u"build/run/app/opisgen"_s)));
    QVERIFY(
        QFile::copy(QStringLiteral(OPISGEN_BINARY), tree->filePath(u"build/run/app/opisgen"_s)));
    const QString video = tree->filePath(u"film.mkv"_s);
    QCOMPARE(
        QProcess::execute(u"ffmpeg"_s, {u"-v"_s, u"error"_s, u"-f"_s, u"lavfi"_s, u"-i"_s,
                                        u"testsrc=size=320x240:rate=5"_s, u"-t"_s, u"20"_s, video}),
        0);
    const QString missing = tree->filePath(u"brak.mkv"_s);
    const quint16 port = freePort();

    const Outcome outcome = runScript(
        u"scripts/run"_s, {u"--port"_s, QString::number(port), u"--stop-service"_s, video, missing},
        tools + u":/usr/bin:/bin"_s);

    QVERIFY2(outcome.exitCode == 3, qPrintable(outcome.out + outcome.err));
    QVERIFY2(outcome.err.contains(u"Blad: Strona zostala przygotowana bez tych plikow:\n    %1 "
                                  "(nie istnieje)\n"_s.arg(missing)),
             qPrintable(outcome.err));
    QVERIFY2(outcome.err.contains(u"A warning box \"Blad\" appeared; closing it."_s),
             qPrintable(outcome.err));
    QVERIFY(outcome.out.contains(u"The page is served: "_s));
    QVERIFY(outcome.out.contains(u"opisgen-server is stopped"_s));
}

QTEST_GUILESS_MAIN(RunScriptTest)
#include "tst_runscript.moc"
