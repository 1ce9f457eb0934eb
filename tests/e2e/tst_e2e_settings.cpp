// SPDX-License-Identifier: MIT
#include "harness.h"
#include "support/httppeer.h"

#include <QFile>
#include <QTest>

using namespace e2e;

// The hosts of the build, and those taken from the user's settings file instead. The one test on
// the build's own port: it runs alone.
class SettingsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void withoutSettingsFileTheBuiltInHostsServe();
    void settingsFileMovesBothHosts();
    void invalidSettingStopsBeforeAnyTool_data();
    void invalidSettingStopsBeforeAnyTool();

private:
    Workspace videos;
    // Built from videos.path(), so it has to stay declared after videos: members are initialised
    // in the order of their declaration.
    QString video = videos.path(QStringLiteral("clip.mkv"));
};

namespace {

// Replaces the workspace's settings file with content and returns its path. A failed open or a
// short write gives an empty string, so callers must check for that before they start the program.
QString writeSettings(const Workspace &workspace, const QByteArray &content)
{
    const QString path = workspace.settingsFile();
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return {};
    return path;
}

QByteArray hostLine(const char *key, const HttpPeer &peer)
{
    return QByteArray(key) + "=127.0.0.1:" + QByteArray::number(peer.port()) + '\n';
}

} // namespace

void SettingsTest::initTestCase()
{
    // The clip is made once here and only read afterwards, so the tests can share it. Each test
    // has a workspace of its own for tools and settings.
    QVERIFY(videos.isValid());
    QVERIFY(makeVideo(video, 20, QSize(320, 240)));
}

// Runs the program on one clip with no settings file and checks that its requests and the
// browser's address use the hosts compiled in.
void SettingsTest::withoutSettingsFileTheBuiltInHostsServe()
{
    if (const QString machine = machineSettingsFile(); !machine.isEmpty())
        QSKIP(qPrintable(machine + QStringLiteral(" may move the hosts of the build")));
    Workspace tools;
    // remove() returns false when there is no file, so this also checks that a new workspace
    // starts with a settings file.
    QVERIFY(QFile::remove(tools.settingsFile()));
    tools.addRealTool(QStringLiteral("mediainfo"));
    tools.addRealTool(QStringLiteral("ffmpeg"));
    tools.addBrowser();
    HttpPeer builtIn;
    // The peer must hold the port before the program starts. If another process has it, listen()
    // fails and the test stops here.
    QVERIFY(builtIn.listen(QHostAddress::LocalHost, builtInServicePort()));
    builtIn.setResponder([](const HttpPeer::Request &request) {
        return request.target == "/up.php" ? HttpPeer::linkPage("http://127.0.0.1/i/1")
                                           : HttpPeer::Reply{};
    });

    Opisgen opisgen(tools, {video});
    QVERIFY2(opisgen.waitForFinished(), qPrintable(opisgen.stderrLines().join(QLatin1Char('\n'))));

    QVERIFY(opisgen.exitedNormally());
    QCOMPARE(opisgen.exitCode(), 0);
    QStringList targets;
    // The list compares order as well as number: four uploads, for the sheet and three
    // screenshots, and then the description.
    for (const HttpPeer::Request &request : builtIn.requests())
        targets.append(QString::fromLatin1(request.target));
    QCOMPARE(targets, (QStringList{QStringLiteral("/up.php"), QStringLiteral("/up.php"),
                                   QStringLiteral("/up.php"), QStringLiteral("/up.php"),
                                   QStringLiteral("/generator/prepare.php")}));
    // The end of the program does not show that the browser has written its file yet, so the test
    // waits for it.
    QVERIFY(waitForFile(tools.path(QStringLiteral("browser.txt"))));
    // The id in the address is the MD5 of the video's bytes in hex, computed here from the file
    // itself.
    QCOMPARE(QString::fromUtf8(readFile(tools.path(QStringLiteral("browser.txt")))).trimmed(),
             QStringLiteral("http://" OPISGEN_DESCRIPTION_HOST "/generator/?id=") +
                 QString::fromLatin1(md5Hex(readFile(video))));
}

// Image host and description service each on a port of their own, neither the built-in one: every
// upload reaches the one and the description the other, and the browser is sent there too.
void SettingsTest::settingsFileMovesBothHosts()
{
    Workspace tools;
    tools.addRealTool(QStringLiteral("mediainfo"));
    tools.addRealTool(QStringLiteral("ffmpeg"));
    tools.addBrowser();
    HttpPeer builtIn;
    HttpPeer images;
    HttpPeer descriptions;
    // Nothing should arrive here. The peer listens all the same, so that a request sent to the
    // built-in port is counted and fails the test below.
    QVERIFY(builtIn.listen(QHostAddress::LocalHost, builtInServicePort()));
    QVERIFY(images.listen());
    QVERIFY(descriptions.listen());
    images.setReply(HttpPeer::linkPage("http://127.0.0.1/i/1"));
    // Written after both listen() calls, because the lines carry the ports of the peers, and
    // before the program starts and reads them.
    QVERIFY(!writeSettings(tools, "[General]\n" + hostLine("imageHost", images) +
                                      hostLine("descriptionHost", descriptions))
                 .isEmpty());

    Opisgen opisgen(tools, {video});
    QVERIFY2(opisgen.waitForFinished(), qPrintable(opisgen.stderrLines().join(QLatin1Char('\n'))));

    QVERIFY(opisgen.exitedNormally());
    QCOMPARE(opisgen.exitCode(), 0);
    QCOMPARE(builtIn.requests().size(), 0);
    // The sheet and three screenshots.
    QCOMPARE(images.requests().size(), 4);
    for (const HttpPeer::Request &request : images.requests())
        QCOMPARE(request.target, QByteArray("/up.php"));
    QCOMPARE(descriptions.requests().size(), 1);
    QCOMPARE(descriptions.requests().first().target, QByteArray("/generator/prepare.php"));
    QVERIFY(waitForFile(tools.path(QStringLiteral("browser.txt"))));
    QCOMPARE(QString::fromUtf8(readFile(tools.path(QStringLiteral("browser.txt")))).trimmed(),
             descriptions.url(QStringLiteral("/generator/?id=")).toString() +
                 QString::fromLatin1(md5Hex(readFile(video))));
}

// Each row holds one bad value and the key that the message must name. In the last row the image
// host is valid and port 70000 is above the limit of 65535, so the second key is the one to blame.
void SettingsTest::invalidSettingStopsBeforeAnyTool_data()
{
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<QString>("key");
    QTest::newRow("a scheme") << QByteArray("imageHost=http://127.0.0.1:8080\n") << "imageHost";
    QTest::newRow("a path") << QByteArray("descriptionHost=127.0.0.1/generator\n")
                            << "descriptionHost";
    QTest::newRow("a bad port") << QByteArray("imageHost=127.0.0.1\ndescriptionHost=x:70000\n")
                                << "descriptionHost";
}

// A bad host must end the run with a message box and exit code 2, before a tool is started or a
// request is sent.
void SettingsTest::invalidSettingStopsBeforeAnyTool()
{
    QFETCH(QByteArray, settings);
    QFETCH(QString, key);
    const QString machine = machineSettingsFile();
    // Only the "a path" row has no imageHost line, so it alone is skipped when a machine-wide file
    // exists.
    if (!machine.isEmpty() && !settings.contains("imageHost="))
        QSKIP(qPrintable(machine +
                         QStringLiteral(" may hold the image host this case leaves unset")));
    Workspace tools;
    // Each wrapped tool leaves an empty file such as "ffmpeg was called" when it runs. The checks
    // at the end look for these files.
    for (const QString &tool : {QStringLiteral("mediainfo"), QStringLiteral("ffmpeg")})
        tools.addWrappedTool(tool, QStringLiteral(": > \"$WORK/%1 was called\"").arg(tool));
    tools.addBrowser();
    // Where a host left unset would send its requests.
    HttpPeer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost, builtInServicePort()));
    const QString settingsPath = writeSettings(tools, settings);
    QVERIFY(!settingsPath.isEmpty());

    Opisgen opisgen(tools, {video});
    // The box has to be found and closed with Return before waitForFinished(), since the program
    // stays open behind it until then.
    const QString box = waitForWindow(QStringLiteral("Blad"));
    QVERIFY(!box.isEmpty());
    // Key and path go into one arg() call, which fills both places in a single pass, so a percent
    // sign in the path is left as it is.
    QCOMPARE(messageBoxText(box),
             QStringLiteral("Nieprawidlowe ustawienie %1 w pliku %2.\nPodaj HOST albo HOST:PORT, "
                            "bez http:// i bez sciezki.")
                 .arg(key, settingsPath));
    QVERIFY(pressKeys(box, {QStringLiteral("Return")}));
    QVERIFY2(opisgen.waitForFinished(), qPrintable(opisgen.stderrLines().join(QLatin1Char('\n'))));

    QVERIFY(opisgen.exitedNormally());
    QCOMPARE(opisgen.exitCode(), 2);
    QVERIFY(!QFile::exists(tools.path(QStringLiteral("mediainfo was called"))));
    QVERIFY(!QFile::exists(tools.path(QStringLiteral("ffmpeg was called"))));
    QCOMPARE(peer.requests().size(), 0);
}

QTEST_MAIN(SettingsTest)
#include "tst_e2e_settings.moc"
