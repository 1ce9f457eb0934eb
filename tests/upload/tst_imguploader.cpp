// SPDX-License-Identifier: MIT
#include "runwindow.h"
#include "support/httppeer.h"
#include "upload/formbody.h"
#include "upload/imguploader.h"

#include <QElapsedTimer>
#include <QProgressDialog>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>

namespace {

// Runs the uploader against a local HTTP peer and checks what it sends, which link it takes from
// the reply and what the progress window shows. Before each test row, init builds a new cancel,
// window and peer. A typical test sets the peer's reply, builds an uploader on the peer's address,
// ties it to the window with showUploadProgress and calls upload, which returns the link once the
// exchange has ended. The peer's recorded requests, the link and the failure text are compared
// after that. An empty link stands for a failed or refused upload.
const QString sheetLabel = QStringLiteral("Wysylanie miniaturek...");

// Sends a small sheet as the run sends its contact sheet, and gives the link.
QString uploadSheet(ImgUploader &uploader)
{
    // The payload is just the three bytes "png": callers look at the outcome of the upload, so the
    // content need not be an image.
    return uploader.upload("png", QStringLiteral("thumbs.png"), QStringLiteral("image/png"),
                           sheetLabel);
}

// The boundary announced in a request's Content-Type, empty when the header has another form.
QByteArray announcedBoundary(const HttpPeer::Request &request)
{
    // Compiled once and shared by later calls. Quotes around the boundary, upper-case digits or a
    // further parameter make the match fail.
    static const QRegularExpression form(
        QStringLiteral("^multipart/form-data; "
                       "boundary=([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})$"));
    const QRegularExpressionMatch match =
        form.match(QString::fromLatin1(request.header("Content-Type")));
    // Without a match the captured text is empty, so callers check for that before they use the
    // boundary.
    return match.captured(1).toLatin1();
}

} // namespace

// Qt Test runs the private slots in the order declared here and feeds each test from the slot of
// the same name ending in _data. init and cleanup run around each data row, not just around each
// function.
class TestImgUploader : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void requestCarriesFormAndHeaders_data();
    void requestCarriesFormAndHeaders();
    void everyUploadHasItsOwnBoundary();
    void replyGivesLink_data();
    void replyGivesLink();
    void unreachableHostGivesEmptyText();
    void replyIsReadUpToItsBound_data();
    void replyIsReadUpToItsBound();
    void linkUnfitForThePageIsDropped_data();
    void linkUnfitForThePageIsDropped();
    void drippingHostStallsOnceForTheRun();
    void uploadShowsLabelAndFullBar();
    void progressReport_data();
    void progressReport();

private:
    // Declared before the window, which is given a raw pointer to it: members are destroyed in
    // reverse order, so the window goes first here too.
    std::unique_ptr<RunCancel> cancel;
    std::unique_ptr<QProgressDialog> window;
    std::unique_ptr<HttpPeer> peer;
};

// A new peer for each row lets the tests compare the number of requests with an exact count. The
// warning pattern is set here because Qt Test drops it when a test function ends.
void TestImgUploader::init()
{
    // What the network layer says when a closed reply is read, or a failed one stopped again.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("device not open|must only be called")));
    cancel = std::make_unique<RunCancel>();
    window = makeRunWindow(cancel.get());
    peer = std::make_unique<HttpPeer>();
    // A failed check in init makes Qt Test skip the test body, so no test runs against a peer that
    // is not listening.
    QVERIFY(peer->listen());
}

void TestImgUploader::cleanup()
{
    // Taken down in the reverse of the order in init, so that the cancel outlives the window that
    // was given its address.
    peer.reset();
    window.reset();
    cancel.reset();
}

void TestImgUploader::requestCarriesFormAndHeaders_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("uploadName");
    QTest::addColumn<QString>("mimeType");

    QByteArray large(3 * 1024 * 1024, '\0');
    // The low byte of i * 7 gives 0, 7, 14 and so on; at i = 37 it is 259 - 256 = 3. As 7 is odd,
    // each run of 256 bytes holds every byte value once, so the body comparison also covers bytes
    // that text handling would alter.
    for (qsizetype i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(i * 7);
    // The length is given because the data holds a zero byte, at which a plain C string would end.
    // The line breaks and the "--" resemble the form's own delimiters and must still pass
    // unchanged.
    QTest::newRow("sheet") << QByteArray("\x89PNG\r\n\x1a\n\0--\r\n", 13)
                           << QStringLiteral("thumbs.png") << QStringLiteral("image/png");
    QTest::newRow("screenshot") << QByteArray("\xff\xd8\xff\xe0") << QStringLiteral("scr1.jpg")
                                << QStringLiteral("image/jpeg");
    // With no data the form must still go out whole, with its fields and delimiters around an
    // empty file part.
    QTest::newRow("empty payload")
        << QByteArray() << QStringLiteral("thumbs.png") << QStringLiteral("image/png");
    QTest::newRow("large payload")
        << large << QStringLiteral("thumbs.png") << QStringLiteral("image/png");
}

void TestImgUploader::requestCarriesFormAndHeaders()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, uploadName);
    QFETCH(QString, mimeType);
    peer->setReply(HttpPeer::linkPage("http://img.host/a.png"));
    ImgUploader uploader(peer->url(QStringLiteral("/up.php")), *cancel);
    showUploadProgress(*window, uploader, *cancel);

    const QString link = uploader.upload(data, uploadName, mimeType, sheetLabel);

    QCOMPARE(link, QStringLiteral("http://img.host/a.png"));
    QCOMPARE(peer->requests().size(), 1);
    const HttpPeer::Request &request = peer->requests().first();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.target, QByteArray("/up.php"));
    QCOMPARE(request.headerCount("Content-Type"), 1);
    const QByteArray boundary = announcedBoundary(request);
    QVERIFY2(!boundary.isEmpty(), request.header("Content-Type").constData());
    // The expected body is built anew with the boundary read from the header, so this fails if
    // header and body disagree or a payload byte changes. The form's layout itself is taken from
    // buildFormBody and not checked here.
    QCOMPARE(request.body,
             buildFormBody(QString::fromLatin1(boundary), data, uploadName, mimeType));
    QCOMPARE(request.headerCount("Content-Length"), 1);
    QCOMPARE(request.header("Content-Length"), QByteArray::number(request.body.size()));
    // An upload must not carry cookies, credentials or a referring address to the image host.
    for (const QByteArray name : {"Cookie", "Authorization", "Referer"})
        QCOMPARE(request.headerCount(name), 0);
}

void TestImgUploader::everyUploadHasItsOwnBoundary()
{
    peer->setReply(HttpPeer::linkPage("http://img.host/a.png"));
    // One uploader sends both files, so a boundary made once per uploader would fail the test.
    ImgUploader uploader(peer->url(QStringLiteral("/up.php")), *cancel);
    showUploadProgress(*window, uploader, *cancel);

    uploader.upload("first", QStringLiteral("scr0.jpg"), QStringLiteral("image/jpeg"), sheetLabel);
    uploader.upload("second", QStringLiteral("scr1.jpg"), QStringLiteral("image/jpeg"), sheetLabel);

    QCOMPARE(peer->requests().size(), 2);
    const QByteArray first = announcedBoundary(peer->requests().at(0));
    const QByteArray second = announcedBoundary(peer->requests().at(1));
    // Both must be non-empty before they are compared: one unreadable header would otherwise pass
    // as a different boundary.
    QVERIFY(!first.isEmpty());
    QVERIFY(!second.isEmpty());
    QVERIFY(first != second);
    // Six part delimiters and the closing one, all with the header's boundary.
    QCOMPARE(peer->requests().at(0).body.count("--" + first), 7);
    QCOMPARE(peer->requests().at(1).body.count("--" + second), 7);
}

void TestImgUploader::replyGivesLink_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("location");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("link");

    const QByteArray page = HttpPeer::linkPage("http://img.host/x.png").body;
    QTest::newRow("ok") << 200 << QByteArray() << page << QStringLiteral("http://img.host/x.png");
    // The status does not decide the outcome: a link in the body counts even with an error code.
    QTest::newRow("server error with a link")
        << 500 << QByteArray() << page << QStringLiteral("http://img.host/x.png");
    QTest::newRow("redirect is not followed")
        << 302 << QByteArray("/elsewhere") << page << QStringLiteral("http://img.host/x.png");
    QTest::newRow("page without a link")
        << 200 << QByteArray() << QByteArray("<html>Upload failed</html>") << QString();
    QTest::newRow("not found, empty body") << 404 << QByteArray() << QByteArray() << QString();
    // Each byte becomes the character of the same number, so 0xB3 gives U+00B3. Read as UTF-8,
    // these bytes would be invalid and turn into replacement characters.
    QTest::newRow("Latin-1 bytes in the link")
        << 200 << QByteArray() << HttpPeer::linkPage("http://img.host/\xb3\xf3\xea.png").body
        << QStringLiteral(u"http://img.host/\u00b3\u00f3\u00ea.png");
}

void TestImgUploader::replyGivesLink()
{
    QFETCH(int, status);
    QFETCH(QByteArray, location);
    QFETCH(QByteArray, body);
    QFETCH(QString, link);
    HttpPeer::Reply reply;
    reply.status = status;
    reply.reason = status == 200 ? "OK" : "Other";
    reply.body = body;
    // The target is an address on the same peer, so following the redirect would show up as a
    // second request.
    if (!location.isEmpty())
        reply.headers.append({"Location", peer->url(QString::fromLatin1(location)).toEncoded()});
    peer->setReply(reply);
    ImgUploader uploader(peer->url(QStringLiteral("/up.php")), *cancel);
    showUploadProgress(*window, uploader, *cancel);

    QCOMPARE(uploadSheet(uploader), link);
    // One request for each row also means that an error status or a page without a link does not
    // lead to another try.
    QCOMPARE(peer->requests().size(), 1);
}

void TestImgUploader::unreachableHostGivesEmptyText()
{
    // Listening without a port number makes the system pick a free one. Once the server is closed
    // nobody listens there, so the connection is refused.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const QUrl endpoint(QStringLiteral("http://127.0.0.1:%1/up.php").arg(closed.serverPort()));
    closed.close();
    ImgUploader uploader(endpoint, *cancel);
    showUploadProgress(*window, uploader, *cancel);

    const QString link = uploadSheet(uploader);

    QVERIFY(link.isEmpty());
    // A network failure is not a cancel: the flag stays clear and the window stays open.
    QVERIFY(!uploader.wasCanceled());
    QVERIFY(window->isVisible());
}

void TestImgUploader::replyIsReadUpToItsBound_data()
{
    QTest::addColumn<qint64>("fillerBefore"); // bytes of the reply ahead of the link page
    QTest::addColumn<qint64>("fillerAfter");
    QTest::addColumn<QString>("link");

    const QString link = QStringLiteral("http://img.host/x.png");
    QTest::newRow("link first, 64 MiB after it") << qint64(0) << qint64(64) * 1024 * 1024 << link;
    // Leaves 200 bytes for the page: with the bound of 1048576 named in the failure text, 1048376
    // spaces come first and the link still falls inside.
    QTest::newRow("link just within the bound") << maxImageReplyBytes - 200 << qint64(0) << link;
    // The spaces fill the whole bound, so the page starts at the first byte that is not read.
    QTest::newRow("link past the bound") << maxImageReplyBytes << qint64(0) << QString();
}

// A reply is read up to its bound and no further: the link is found within it, and a reply far
// longer is not waited for to its end.
void TestImgUploader::replyIsReadUpToItsBound()
{
    QFETCH(qint64, fillerBefore);
    QFETCH(qint64, fillerAfter);
    QFETCH(QString, link);
    HttpPeer::Reply reply = HttpPeer::linkPage("http://img.host/x.png");
    reply.body.prepend(QByteArray(fillerBefore, ' '));
    // The trailing filler is handed over as a count, so the 64 MiB are not built in the body here.
    reply.fillerBytes = fillerAfter;
    peer->setReply(reply);
    ImgUploader uploader(peer->url(QStringLiteral("/up.php")), *cancel);
    showUploadProgress(*window, uploader, *cancel);

    QCOMPARE(uploadSheet(uploader), link);
    if (link.isEmpty())
        QCOMPARE(
            uploader.lastFailure(),
            QStringLiteral("no link in the first 1048576 bytes of the reply, where it must be"));
}

void TestImgUploader::linkUnfitForThePageIsDropped_data()
{
    QTest::addColumn<QByteArray>("link");
    QTest::addColumn<QString>("problem");

    QTest::newRow("\";\" between links")
        << QByteArray("http://h/a.png;http://h/b.png")
        << QStringLiteral("it holds \";\", which separates the links");
    QTest::newRow("the file separator")
        << QByteArray("http://h/{splitter}.png")
        << QStringLiteral("it holds \"{splitter}\", which separates the files");
    QTest::newRow("a tab") << QByteArray("http://h/a\t.png")
                           << QStringLiteral("it holds white space");
    // Read as Latin-1 this is U+0085, which Qt counts as white space. Like the tab, it is a
    // control character as well, and the white space message is the one expected.
    QTest::newRow("a C1 control byte")
        << QByteArray("http://h/a\x85.png") << QStringLiteral("it holds white space");
    QTest::newRow("a control byte")
        << QByteArray("http://h/a\x1b.png") << QStringLiteral("it holds a control character");
    QTest::newRow("another scheme") << QByteArray("javascript:alert(1)")
                                    << QStringLiteral("it is not an http or https address");
    QTest::newRow("no address at all")
        << QByteArray("x.png") << QStringLiteral("it is not an http or https address");
}

// A link that would split the page's fields, or is no web address, is not used; the failure names
// the host and what was wrong.
void TestImgUploader::linkUnfitForThePageIsDropped()
{
    QFETCH(QByteArray, link);
    QFETCH(QString, problem);
    peer->setReply(HttpPeer::linkPage(link));
    ImgUploader uploader(peer->url(QStringLiteral("/up.php")), *cancel);
    showUploadProgress(*window, uploader, *cancel);

    QCOMPARE(uploadSheet(uploader), QString());
    // The port is read from the peer because it is part of the host name in the message.
    QCOMPARE(uploader.lastFailure(),
             QStringLiteral("127.0.0.1:%1 named a link unfit for the page: %2")
                 .arg(peer->port())
                 .arg(problem));
    // Links as the hosts give them today pass.
    for (const char *fit : {"http://127.0.0.1/i/1", "https://img.host/a/b-c_d.png?x=1&y=%20"})
        QVERIFY2(linkProblem(QString::fromLatin1(fit)).isEmpty(), fit);
}

// A reply whose body drips a byte at a time moves too little in each window: the upload fails
// after about one window, and the next upload to the same host fails at once, without a request.
void TestImgUploader::drippingHostStallsOnceForTheRun()
{
    HttpPeer::Reply reply = HttpPeer::linkPage("http://img.host/x.png");
    // At one byte in 300 ms, a window of one second moves about 3 bytes, far below the 1024 it
    // needs.
    reply.dripMs = 300;
    peer->setReply(reply);
    // The last argument shortens the stall window to one second, the "1 s" in the expected text.
    ImgUploader uploader(peer->url(QStringLiteral("/up.php")), *cancel, 1);
    showUploadProgress(*window, uploader, *cancel);
    const QString stalled =
        QStringLiteral("127.0.0.1:%1 moved fewer than 1024 bytes in 1 s (the networkStallSeconds "
                       "limit)")
            .arg(peer->port());

    QElapsedTimer clock;
    clock.start();
    QCOMPARE(uploadSheet(uploader), QString());
    // The whole page would take over 20 s at that pace.
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(uploader.lastFailure(), stalled);
    QCOMPARE(peer->requests().size(), 1);

    clock.restart();
    // Another file through the same uploader: the stall is remembered for the host, not for the
    // file.
    QCOMPARE(uploader.upload("jpg", QStringLiteral("scr0.jpg"), QStringLiteral("image/jpeg"),
                             sheetLabel),
             QString());
    // Less than one stall window, so the second upload cannot have waited one out.
    QVERIFY(clock.elapsed() < 1000);
    QCOMPARE(uploader.lastFailure(), stalled);
    QCOMPARE(peer->requests().size(), 1);
}

void TestImgUploader::uploadShowsLabelAndFullBar()
{
    peer->setReply(HttpPeer::linkPage("http://img.host/a.png"));
    ImgUploader uploader(peer->url(QStringLiteral("/up.php")), *cancel);
    showUploadProgress(*window, uploader, *cancel);
    // The starting label is checked first, so that the later comparison proves the upload changed
    // it.
    QCOMPARE(window->labelText(), QStringLiteral("Generowanie miniaturek..."));

    uploader.upload(QByteArray(200000, 'p'), QStringLiteral("scr0.jpg"),
                    QStringLiteral("image/jpeg"), QStringLiteral("Wysylanie zrzutu 1/3..."));

    QCOMPARE(window->minimum(), 0);
    QCOMPARE(window->maximum(), 100);
    // A QProgressDialog with auto reset on would drop its value on reaching the maximum, so a
    // lasting 100 needs that turned off.
    QCOMPARE(window->value(), 100);
    QCOMPARE(window->labelText(), QStringLiteral("Wysylanie zrzutu 1/3..."));
}

void TestImgUploader::progressReport_data()
{
    QTest::addColumn<qint64>("sent");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<int>("value");

    // Must equal the value progressReport puts on the bar before it sends the report.
    const int unchanged = 5;
    QTest::newRow("0 of 0 leaves the value") << qint64(0) << qint64(0) << unchanged;
    QTest::newRow("negative total leaves the value") << qint64(10) << qint64(-1) << unchanged;
    QTest::newRow("nothing sent") << qint64(0) << qint64(1000) << 0;
    // The percentage is cut, not rounded: 999 * 100 / 1000 is 99.9 and shows as 99, so 100 appears
    // only when all is sent.
    QTest::newRow("999 of 1000 is 99") << qint64(999) << qint64(1000) << 99;
    QTest::newRow("a third is 33") << qint64(1) << qint64(3) << 33;
    QTest::newRow("all sent is 100") << qint64(1000) << qint64(1000) << 100;
    // 3 * 2^40 of 4 * 2^40 is 75 percent; either count would be lost in a 32-bit integer.
    QTest::newRow("counts beyond 32 bits") << (qint64(3) << 40) << (qint64(4) << 40) << 75;
    QTest::newRow("more than the total is ignored") << qint64(2000) << qint64(1000) << unchanged;
    // 2^62 * 100 does not fit in 64 bits, so such a report has to be turned away before it is
    // multiplied.
    QTest::newRow("far beyond int is ignored") << (qint64(1) << 62) << qint64(1) << unchanged;
}

// The slot is driven directly, with the label of an upload that has ended, so that each report
// is seen on its own.
void TestImgUploader::progressReport()
{
    QFETCH(qint64, sent);
    QFETCH(qint64, total);
    QFETCH(int, value);
    peer->setReply(HttpPeer::linkPage("http://img.host/a.png"));
    ImgUploader uploader(peer->url(QStringLiteral("/up.php")), *cancel);
    showUploadProgress(*window, uploader, *cancel);
    // A real upload comes first because it leaves its label with the uploader, and the report is
    // expected to show that label again.
    uploader.upload("jpg", QStringLiteral("scr1.jpg"), QStringLiteral("image/jpeg"),
                    QStringLiteral("Wysylanie zrzutu 2/3..."));
    // Overwrites what the upload left, so that a new value or label can come only from the report
    // below.
    window->setValue(5);
    window->setLabelText(QStringLiteral("Generowanie miniaturki 1/9 (00:00:10)..."));

    // Called by name through the meta-object, so the slot need not be public. The argument types
    // must match its signature, or the call returns false and the check fails.
    QVERIFY(QMetaObject::invokeMethod(&uploader, "progress", Q_ARG(qint64, sent),
                                      Q_ARG(qint64, total)));

    QCOMPARE(window->value(), value);
    // The label is expected back in every row, even where the counts are ignored and the value
    // stays at 5.
    QCOMPARE(window->labelText(), QStringLiteral("Wysylanie zrzutu 2/3..."));
    QVERIFY(window->isVisible());
}

QTEST_MAIN(TestImgUploader)

#include "tst_imguploader.moc"
