// SPDX-License-Identifier: MIT
#include "harness.h"
#include "support/httppeer.h"

#include <QFile>
#include <QTcpServer>
#include <QTest>

Q_DECLARE_METATYPE(HttpPeer::Reply)

using namespace e2e;
using namespace Qt::StringLiterals;

// The closing phases when the services fail, stall or the user cancels, and when no browser can
// be opened.
class ServiceFailuresTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cancelDuringAnUploadEndsTheRun_data();
    void cancelDuringAnUploadEndsTheRun();
    void failingServicesEndWithExitThree_data();
    void failingServicesEndWithExitThree();
    void unusableImageHostRepliesGiveEmptyLinks_data();
    void unusableImageHostRepliesGiveEmptyLinks();
    void withoutBrowserTheAddressIsShown();
    void unreachableHostEndsTheRunBeforeAnyUpload_data();
    void unreachableHostEndsTheRunBeforeAnyUpload();

private:
    QString pageAddress() const;
    QString browserAddress() const;

    Workspace videos;
    QString video = videos.path(QStringLiteral("clip.mkv"));
    QString otherVideo = videos.path(QStringLiteral("other clip.mp4"));
    std::unique_ptr<Workspace> tools;
};

namespace {

HttpPeer::Reply stall()
{
    HttpPeer::Reply reply;
    reply.stall = true;
    return reply;
}

} // namespace

void ServiceFailuresTest::initTestCase()
{
    QVERIFY(videos.isValid());
    QVERIFY(makeVideo(video, 20, QSize(320, 240)));
    QVERIFY(makeVideo(otherVideo, 20, QSize(320, 240)));
}

void ServiceFailuresTest::init()
{
    tools = std::make_unique<Workspace>();
    tools->addRealTool(QStringLiteral("mediainfo"));
    tools->addRealTool(QStringLiteral("ffmpeg"));
    tools->addBrowser();
}

QString ServiceFailuresTest::pageAddress() const
{
    return descriptionServiceBase() + QStringLiteral("/generator/?id=") +
           QString::fromLatin1(md5Hex(readFile(video)));
}

// What the fake browser was given, once it has been started; empty when it never was.
QString ServiceFailuresTest::browserAddress() const
{
    const QString file = tools->path(QStringLiteral("browser.txt"));
    if (!waitForFile(file))
        return {};
    return QString::fromUtf8(readFile(file)).trimmed();
}

void ServiceFailuresTest::cancelDuringAnUploadEndsTheRun_data()
{
    QTest::addColumn<bool>("twoFiles");
    QTest::addColumn<QByteArray>("stalledUpload"); // the upload that never gets an answer
    QTest::addColumn<int>("requests");             // sent before the cancel, and in all
    QTest::addColumn<QString>("window");
    QTest::addColumn<QString>("key");

    // Space presses the dialog's one button, "Anuluj", which has the keyboard focus.
    QTest::newRow("the first file's sheet, by the button")
        << true << QByteArray("thumbs.png") << 1 << u"Generowanie miniaturek... (1/2: clip.mkv)"_s
        << u"space"_s;
    // The sheet and the first screenshot go through; no third screenshot follows.
    QTest::newRow("the second screenshot, by Escape")
        << false << QByteArray("scr1.jpg") << 3 << u"Generowanie miniaturek..."_s << u"Escape"_s;
}

void ServiceFailuresTest::cancelDuringAnUploadEndsTheRun()
{
    QFETCH(bool, twoFiles);
    QFETCH(QByteArray, stalledUpload);
    QFETCH(int, requests);
    QFETCH(QString, window);
    QFETCH(QString, key);
    HttpPeer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost, servicePort()));
    peer.setResponder([&](const HttpPeer::Request &request) {
        if (request.body.contains("filename=\"" + stalledUpload + "\""))
            return stall();
        return HttpPeer::linkPage("http://127.0.0.1/i/1");
    });

    Opisgen opisgen(*tools, twoFiles ? QStringList{video, otherVideo} : QStringList{video});
    QVERIFY(peer.waitForRequests(requests, runTimeoutMs));
    const QString shown = waitForWindow(window);
    QVERIFY(!shown.isEmpty());
    QVERIFY(pressKeys(shown, {key}));
    QVERIFY2(opisgen.waitForFinished(), qPrintable(opisgen.stderrLines().join(QLatin1Char('\n'))));

    QVERIFY(opisgen.exitedNormally());
    QCOMPARE(opisgen.exitCode(), 1);
    // No further upload, no submission and no browser.
    QCOMPARE(peer.requests().size(), requests);
    QVERIFY(!opisgen.stderrLines().join(QLatin1Char('\n')).contains(QStringLiteral("Final url")));
    QVERIFY(!QFile::exists(tools->path(QStringLiteral("browser.txt"))));
}

void ServiceFailuresTest::failingServicesEndWithExitThree_data()
{
    QTest::addColumn<int>("imageHostStatus");
    QTest::addColumn<int>("descriptionStatus");
    QTest::addColumn<QString>("uploadFailure");
    QTest::addColumn<QString>("boxText");

    QTest::newRow("image host answers 500") << 500 << 200 << u"HTTP status 500"_s << QString();
    QTest::newRow("description service answers 500")
        << 200 << 500 << QString() << u"Nie udalo sie wyslac opisu (HTTP 500)."_s;
    // Accepted and never answered: the first upload fails once too few bytes have moved in the
    // stall limit, and every later one to the same host at once, with the same line.
    QTest::newRow("image host never answers")
        << -1 << 200
        << u"127.0.0.1:%1 moved fewer than 1024 bytes in 2 s (the networkStallSeconds limit)"_s.arg(
               servicePort())
        << QString();
    const QString postStalled =
        u"Nie udalo sie wyslac opisu (serwer 127.0.0.1:%1 nie odpowiada albo odpowiada zbyt "
        "wolno: mniej niz 1024 bajtow w ciagu 2 s)."_s.arg(servicePort());
    QTest::newRow("description service never answers") << 200 << -1 << QString() << postStalled;
    // The head at once, then a byte now and then: as slow as silence.
    QTest::newRow("description service drips its reply") << 200 << -2 << QString() << postStalled;
}

// Whatever was not delivered is named on standard error and ends the run with 3; the browser is
// sent to the page only when the service has prepared it.
void ServiceFailuresTest::failingServicesEndWithExitThree()
{
    QFETCH(int, imageHostStatus);
    QFETCH(int, descriptionStatus);
    QFETCH(QString, uploadFailure);
    QFETCH(QString, boxText);
    HttpPeer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost, servicePort()));
    peer.setResponder([=](const HttpPeer::Request &request) {
        const bool upload = request.target == "/up.php";
        HttpPeer::Reply reply;
        reply.status = upload ? imageHostStatus : descriptionStatus;
        if (upload && reply.status == 200)
            reply = HttpPeer::linkPage("http://127.0.0.1/i/1");
        reply.stall = reply.status == -1;
        if (reply.status == -2) {
            reply.status = 200;
            reply.body = QByteArray(100, 'x');
            reply.dripMs = 1000;
        }
        return reply;
    });
    QFile settings(tools->settingsFile());
    QVERIFY(settings.open(QIODevice::Append));
    settings.write("networkStallSeconds=2\n");
    settings.close();

    Opisgen opisgen(*tools, {video, otherVideo});
    if (!boxText.isEmpty()) {
        const QString box = waitForWindow(QStringLiteral("Blad"));
        QVERIFY(!box.isEmpty());
        QCOMPARE(messageBoxText(box), boxText);
        QVERIFY(pressKeys(box, {QStringLiteral("Return")}));
    }
    QVERIFY2(opisgen.waitForFinished(), qPrintable(opisgen.stderrLines().join(QLatin1Char('\n'))));

    QVERIFY(opisgen.exitedNormally());
    QCOMPARE(opisgen.exitCode(), 3);
    const QStringList lines = opisgen.stderrLines();
    if (imageHostStatus == -1)
        QCOMPARE(peer.requests().size(), 2);
    if (!uploadFailure.isEmpty()) {
        for (const QString &upload : {u"thumbs.png of "_s + video, u"thumbs.png of "_s + otherVideo,
                                      u"scr0.jpg"_s, u"scr1.jpg"_s, u"scr2.jpg"_s})
            QVERIFY2(lines.contains(u"No link for %1: %2"_s.arg(upload, uploadFailure)),
                     qPrintable(lines.join(QLatin1Char('\n'))));
    }
    if (boxText.isEmpty()) {
        // The page was prepared, with every link empty yet in its place.
        QCOMPARE(browserAddress(), pageAddress());
        QCOMPARE(peer.requests().size(), imageHostStatus == -1 ? 2 : 6);
        QCOMPARE(peer.requests().constLast().body,
                 descriptionBody({QString::fromUtf8(publishedReport(video)),
                                  QString::fromUtf8(publishedReport(otherVideo))},
                                 {QString(), QString()}, QStringLiteral("clip.mkv"),
                                 {QString(), QString(), QString()}, md5Hex(readFile(video))));
        return;
    }
    QVERIFY(!lines.join(QLatin1Char('\n')).contains(QStringLiteral("Final url")));
    QVERIFY(!QFile::exists(tools->path(QStringLiteral("browser.txt"))));
}

void ServiceFailuresTest::unusableImageHostRepliesGiveEmptyLinks_data()
{
    QTest::addColumn<HttpPeer::Reply>("reply");
    QTest::addColumn<QString>("uploadFailure");
    QTest::addColumn<int>("uploads"); // requests to the image host

    // Read up to its bound and no further: the run neither waits for the rest nor keeps it.
    HttpPeer::Reply huge;
    huge.body = "<html>";
    huge.fillerBytes = qint64(2) * 1024 * 1024 * 1024;
    QTest::newRow("a reply of 2 GiB")
        << huge << u"no link in the first 1048576 bytes of the reply, where it must be"_s << 5;
    // A byte a second moves too little in any window of the stall limit; the host is not waited
    // on again.
    HttpPeer::Reply dripping = HttpPeer::linkPage("http://127.0.0.1/i/1");
    dripping.dripMs = 1000;
    QTest::newRow("a dripping reply")
        << dripping
        << u"127.0.0.1:%1 moved fewer than 1024 bytes in 2 s (the networkStallSeconds limit)"_s.arg(
               servicePort())
        << 1;
    // Joined with the others, it would make two links of one and shift every file after it.
    QTest::newRow("a link holding \";\"")
        << HttpPeer::linkPage("http://127.0.0.1/i/1;http://127.0.0.1/i/2")
        << u"127.0.0.1:%1 named a link unfit for the page: it holds \";\", which separates the "
           "links"_s.arg(servicePort())
        << 5;
}

// An image host reply that cannot give a usable link leaves the link empty in its place: the page
// keeps one section per file, and the run ends with exit code 3 and a line per upload.
void ServiceFailuresTest::unusableImageHostRepliesGiveEmptyLinks()
{
    QFETCH(HttpPeer::Reply, reply);
    QFETCH(QString, uploadFailure);
    QFETCH(int, uploads);
    HttpPeer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost, servicePort()));
    peer.setResponder([=](const HttpPeer::Request &request) {
        return request.target == "/up.php" ? reply : HttpPeer::Reply{};
    });
    QFile settings(tools->settingsFile());
    QVERIFY(settings.open(QIODevice::Append));
    settings.write("networkStallSeconds=2\n");
    settings.close();

    Opisgen opisgen(*tools, {video, otherVideo});
    QVERIFY2(opisgen.waitForFinished(), qPrintable(opisgen.stderrLines().join(QLatin1Char('\n'))));

    QVERIFY(opisgen.exitedNormally());
    QCOMPARE(opisgen.exitCode(), 3);
    const QStringList lines = opisgen.stderrLines();
    for (const QString &upload : {u"thumbs.png of "_s + video, u"thumbs.png of "_s + otherVideo,
                                  u"scr0.jpg"_s, u"scr1.jpg"_s, u"scr2.jpg"_s})
        QVERIFY2(lines.contains(u"No link for %1: %2"_s.arg(upload, uploadFailure)),
                 qPrintable(lines.join(QLatin1Char('\n'))));
    // The network layer has nothing to say: no closed reply is read, none stopped twice.
    for (const char *warning : {"device not open", "Internal problem"})
        QVERIFY2(!lines.join(QLatin1Char('\n')).contains(QLatin1String(warning)), warning);
    QCOMPARE(browserAddress(), pageAddress());
    QCOMPARE(peer.requests().size(), uploads + 1);
    QCOMPARE(peer.requests().constLast().body,
             descriptionBody({QString::fromUtf8(publishedReport(video)),
                              QString::fromUtf8(publishedReport(otherVideo))},
                             {QString(), QString()}, QStringLiteral("clip.mkv"),
                             {QString(), QString(), QString()}, md5Hex(readFile(video))));
}

void ServiceFailuresTest::withoutBrowserTheAddressIsShown()
{
    Workspace noBrowser;
    noBrowser.addRealTool(QStringLiteral("mediainfo"));
    noBrowser.addRealTool(QStringLiteral("ffmpeg"));
    HttpPeer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost, servicePort()));
    peer.setReply(HttpPeer::linkPage("http://127.0.0.1/i/1"));

    Opisgen opisgen(noBrowser, {video});
    const QString box = waitForWindow(QStringLiteral("Blad"));
    QVERIFY(!box.isEmpty());
    // Selected either way and copied, the text comes out whole: the address is not broken.
    const QString text =
        QStringLiteral("Nie udalo sie otworzyc przegladarki, przejdz pod ten adres: ") +
        pageAddress();
    QCOMPARE(copiedBoxText(box, Selection::Keyboard), text);
    QCOMPARE(copiedBoxText(box, Selection::Mouse), text);
    // The submission went out before the box.
    QCOMPARE(peer.requests().size(), 5);
    QCOMPARE(peer.requests().constLast().target, QByteArray("/generator/prepare.php"));
    QVERIFY(pressKeys(box, {QStringLiteral("Return")}));
    QVERIFY2(opisgen.waitForFinished(), qPrintable(opisgen.stderrLines().join(QLatin1Char('\n'))));

    QVERIFY(opisgen.exitedNormally());
    QCOMPARE(opisgen.exitCode(), 0);
    QVERIFY(opisgen.stderrLines().contains(QStringLiteral("Final url: ") + pageAddress()));
}

void ServiceFailuresTest::unreachableHostEndsTheRunBeforeAnyUpload_data()
{
    QTest::addColumn<bool>("imageHostUp");
    QTest::newRow("description host down") << true;
    QTest::newRow("both hosts down") << false;
}

// Found while the first file's tools run: a box names the host, nothing is uploaded, exit 2.
void ServiceFailuresTest::unreachableHostEndsTheRunBeforeAnyUpload()
{
    QFETCH(bool, imageHostUp);
    HttpPeer peer;
    if (imageHostUp) {
        QVERIFY(peer.listen(QHostAddress::LocalHost, servicePort()));
        peer.setReply(HttpPeer::linkPage("http://127.0.0.1/i/1"));
    }
    // A port that was free a moment ago: nothing accepts a connection there.
    quint16 downPort = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        downPort = probe.serverPort();
    }
    const QString downHost = u"127.0.0.1:%1"_s.arg(downPort);
    QFile settings(tools->settingsFile());
    QVERIFY(settings.open(QIODevice::WriteOnly));
    settings.write(u"[General]\nimageHost=127.0.0.1:%1\ndescriptionHost=%2\n"_s
                       .arg(imageHostUp ? servicePort() : downPort)
                       .arg(downHost)
                       .toUtf8());
    settings.close();

    Opisgen opisgen(*tools, {video, otherVideo});
    const QString box = waitForWindow(QStringLiteral("Blad"));
    QVERIFY(!box.isEmpty());
    // Refused at once: the box does not blame a time limit, and the same text goes to standard
    // error.
    const QString text = u"Serwer %1 odmowil polaczenia. Nic nie zostalo wyslane."_s.arg(downHost);
    QCOMPARE(messageBoxText(box), text);
    QVERIFY(pressKeys(box, {QStringLiteral("Return")}));
    QVERIFY2(opisgen.waitForFinished(), qPrintable(opisgen.stderrLines().join(QLatin1Char('\n'))));

    QVERIFY(opisgen.exitedNormally());
    QCOMPARE(opisgen.exitCode(), 2);
    QVERIFY2(opisgen.stderrLines().contains(u"Blad: "_s + text),
             qPrintable(opisgen.stderrLines().join(QLatin1Char('\n'))));
    QCOMPARE(peer.requests().size(), 0);
    QVERIFY(!QFile::exists(tools->path(QStringLiteral("browser.txt"))));
}

QTEST_MAIN(ServiceFailuresTest)
#include "tst_e2e_servicefailures.moc"
