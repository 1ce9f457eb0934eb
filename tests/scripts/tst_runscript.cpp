// SPDX-License-Identifier: MIT
#include "support/httppeer.h"
#include "support/standintool.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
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
    void serviceOnThePortIsUsedOnlyWhenItIsThisBuild_data();
    void serviceOnThePortIsUsedOnlyWhenItIsThisBuild();

private:
    struct Outcome
    {
        int exitCode = -1;
        QString out;
        QString err;
    };
    Outcome runScript(const QString &script, const QStringList &arguments, const QString &path);
    QStringList installedPackages() const;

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

RunScriptTest::Outcome RunScriptTest::runScript(const QString &script, const QStringList &arguments,
                                                const QString &path)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"PATH"_s, path);
    environment.remove(u"DISPLAY"_s);
    environment.remove(u"WAYLAND_DISPLAY"_s);
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(tree->filePath(script), arguments);
    Outcome outcome;
    if (!process.waitForStarted(30000))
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

    QTest::newRow("this build") << 200 << QByteArray("opisgen-server 9.9.9\n") << 0
                                << u"The page is served: http://127.0.0.1:%1/generator/?id=abc"_s;
    QTest::newRow("an older build")
        << 200 << QByteArray("opisgen-server 1.0.0\n") << 2 << u"body: opisgen-server 1.0.0"_s;
    QTest::newRow("a build without /version")
        << 404 << QByteArray("Not Found") << 2 << u"HTTP/1.1 404"_s;
    QTest::newRow("another program") << 200 << QByteArray("<html>welcome</html>") << 2
                                     << u"Something other than opisgen-server 9.9.9 answers"_s;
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

QTEST_GUILESS_MAIN(RunScriptTest)
#include "tst_runscript.moc"
