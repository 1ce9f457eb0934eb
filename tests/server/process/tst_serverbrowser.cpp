// SPDX-License-Identifier: MIT
#include "serverfixture.h"

#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <httplib.h>

namespace {

// Runs an in-process server, fills it over HTTP as an uploading tool would, and then lets headless
// Chromium open the resulting pages. initTestCase uploads four images and submits one report under
// pageId, so the first two tests depend on it and only read that page. The third test submits a
// page of its own under another id. Each test starts a separate browser process and judges its
// output: the dumped DOM as text, or the screenshot as a picture.
const QByteArray boundary = "5b0c1d2e-3f40-4152-8637-48596a7b8c9d";
const QString pageId = QStringLiteral("00112233445566778899aabbccddeeff");

// Headless chromium on a fresh profile, with time for a slow, loaded machine.
QByteArray runChromium(const QStringList &arguments, const QString &profile, int *exitCode)
{
    // Blocks until the browser ends and returns what it wrote to standard output, which for
    // --dump-dom is the serialised page. The exit code is -1 with empty output if the browser
    // could not be started or did not finish in five minutes, so callers check the exit code
    // before they look at the output.
    QProcess chromium;
    // Chromium writes its own messages to standard error; keeping the channels apart leaves only
    // the page in the returned bytes.
    chromium.setProcessChannelMode(QProcess::SeparateChannels);
    chromium.start(QStringLiteral("chromium"),
                   QStringList{"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                               "--disable-background-networking", "--disable-component-update",
                               "--disable-sync", "--user-data-dir=" + profile,
                               "--virtual-time-budget=30000"} +
                       arguments);
    if (!chromium.waitForFinished(300000)) {
        chromium.kill();
        // kill() only requests the end, so this waits for it; otherwise the QProcess would be
        // destroyed while its child still runs.
        chromium.waitForFinished(60000);
        *exitCode = -1;
        return {};
    }
    *exitCode = chromium.exitCode();
    return chromium.readAllStandardOutput();
}

} // namespace

// A prepared page opened in a real browser: its images load, its report is text, and no script
// but its own copy script runs.
class ServerBrowserTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void pageShowsImagesAndReportAndRunsNoForeignScript();
    void pageRendersToAScreenshot();
    void everyFileIsHeadedByItsName();

private:
    // Created in initTestCase and kept for the whole run, because the browser fetches pages and
    // images from it in later tests.
    std::unique_ptr<InProcessServer> server;
    // Holds a separate browser profile for each test, and the screenshot file too.
    QTemporaryDir profiles;
};

void ServerBrowserTest::initTestCase()
{
    // A missing browser fails the run here instead of skipping it, before a server is started.
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("chromium")).isEmpty(),
             "chromium is missing: scripts/setup installs it");
    server = std::make_unique<InProcessServer>();
    QVERIFY(server->isListening());
    httplib::Client client("127.0.0.1", server->port());
    QStringList links;
    // The first image is a large PNG that serves as the contact sheet; the other three are small
    // JPEG screenshots. Their links keep that order, so links[0] is the sheet and links.mid(1) the
    // screenshots.
    for (int i = 0; i < 4; ++i) {
        const bool sheet = i == 0;
        const QByteArray image = encodeImage(samplePicture(sheet ? 1036 : 320, sheet ? 700 : 180),
                                             sheet ? "PNG" : "JPEG");
        const auto reply =
            client.Post("/up.php",
                        toolFormBody(boundary, image, sheet ? "thumbs.png" : "scr0.jpg",
                                     sheet ? "image/png" : "image/jpeg")
                            .toStdString(),
                        ("multipart/form-data; boundary=" + boundary).toStdString());
        QVERIFY(reply && reply->status == 200);
        links += toolDirectLink(QByteArray::fromStdString(reply->body));
    }
    const QString report =
        QStringLiteral("General\nComplete name : film.mkv\nFormat : Matroska\n"
                       "<script>document.body.setAttribute('data-injected', 'yes')</script>\n");
    // Lists are joined with semicolons, so th holds three positions: the real sheet, an empty one
    // and a javascript: link. The sc list ends in empty entries. Each value is percent-encoded
    // because a raw & or + in it would change how the form is read.
    const QByteArray form =
        "mi=" + QUrl::toPercentEncoding(report) +
        "&th=" + QUrl::toPercentEncoding(links[0] + QStringLiteral(";;javascript:alert(1)")) +
        "&fn=film.mkv&sc=" +
        QUrl::toPercentEncoding(links.mid(1).join(u';') + QStringLiteral(";;")) +
        "&id=" + pageId.toLatin1();
    const auto posted = client.Post("/generator/prepare.php", form.toStdString(),
                                    "application/x-www-form-urlencoded");
    QVERIFY(posted && posted->status == 200);
}

void ServerBrowserTest::pageShowsImagesAndReportAndRunsNoForeignScript()
{
    int exitCode = 0;
    const QByteArray dom =
        runChromium({QStringLiteral("--dump-dom"),
                     server->baseUrl() + QStringLiteral("/generator/?id=") + pageId},
                    profiles.filePath(QStringLiteral("dom")), &exitCode);
    QCOMPARE(exitCode, 0);

    // The page's own script counts the images that decoded (natural width > 0) once it loaded.
    const QRegularExpressionMatch body =
        QRegularExpression(QStringLiteral("<body[^>]*>")).match(QString::fromUtf8(dom));
    QVERIFY2(body.hasMatch(), dom.left(400).constData());
    // Four of four are the one sheet and three screenshots; the empty entries and the javascript:
    // link add nothing to either number. Comparing the whole tag also fails on an attribute that
    // an injected script might have added to it.
    QCOMPARE(body.captured(0), QStringLiteral("<body data-images=\"4/4\">"));
    // The report's own text contains data-injected followed by a quote and a comma, so this search
    // with an equals sign matches only an attribute that was really set.
    QVERIFY(!dom.contains("data-injected=\"yes\""));
    // Three sheet positions (one a script link, one empty): three files on the page.
    QVERIFY(dom.contains("<title>film.mkv (+2)</title>"));
    QVERIFY(dom.contains("Format : Matroska"));
    QVERIFY(dom.contains(
        "&lt;script&gt;document.body.setAttribute('data-injected', 'yes')&lt;/script&gt;"));
    QVERIFY(!dom.contains("src=\"javascript"));
}

void ServerBrowserTest::pageRendersToAScreenshot()
{
    const QString shot = profiles.filePath(QStringLiteral("page.png"));
    int exitCode = 0;
    // The output is ignored, as the result is the file named by --screenshot.
    runChromium({QStringLiteral("--screenshot=") + shot, QStringLiteral("--window-size=1280,1600"),
                 QStringLiteral("--hide-scrollbars"),
                 server->baseUrl() + QStringLiteral("/generator/?id=") + pageId},
                profiles.filePath(QStringLiteral("shot")), &exitCode);
    QCOMPARE(exitCode, 0);
    const QImage image(shot);
    // The picture must have exactly the window's size. A file that is absent or unreadable gives a
    // null image of size 0 x 0, which fails here before any pixel is read.
    QCOMPARE(image.size(), QSize(1280, 1600));
    // The contact sheet's gradient shows: the picture is not one flat page colour.
    QVERIFY(image.pixel(640, 400) != image.pixel(5, 5) ||
            image.pixel(640, 600) != image.pixel(5, 5));
}

void ServerBrowserTest::everyFileIsHeadedByItsName()
{
    // A different id from pageId keeps this submission from becoming another version of the page
    // the other tests open.
    const QString id = QStringLiteral("ffeeddccbbaa99887766554433221100");
    const QString longName = QString(120, u'x') + QStringLiteral(".mkv");
    // Three kinds of name: one with a folder path, of which only the last part may head the file,
    // one with characters that HTML must escape, and one of 124 characters that must appear uncut.
    const QStringList reports{
        QStringLiteral("General\nComplete name : /home/u/Filmy/pierwszy.mkv\nFormat : Matroska"),
        QStringLiteral("General\nComplete name : drugi & <b>.mp4\nFormat : MPEG-4"),
        QStringLiteral("General\nComplete name : ") + longName + QStringLiteral("\nFormat : AVI")};
    // The middle file's sheet failed to upload: its link is empty, yet it keeps its place.
    const QByteArray form = "mi=" + QUrl::toPercentEncoding(reports.join("{splitter}")) + "&th=" +
                            QUrl::toPercentEncoding(QStringLiteral(
                                "http://127.0.0.1:9/a.png;;http://127.0.0.1:9/c.png")) +
                            "&fn=pierwszy.mkv&sc=&id=" + id.toLatin1();
    httplib::Client client("127.0.0.1", server->port());
    const auto posted = client.Post("/generator/prepare.php", form.toStdString(),
                                    "application/x-www-form-urlencoded");
    QVERIFY(posted && posted->status == 200);

    int exitCode = 0;
    const QString dom = QString::fromUtf8(runChromium(
        {QStringLiteral("--dump-dom"), server->baseUrl() + QStringLiteral("/generator/?id=") + id},
        profiles.filePath(QStringLiteral("files")), &exitCode));
    QCOMPARE(exitCode, 0);
    QVERIFY2(dom.contains(QStringLiteral("<title>pierwszy.mkv (+2)</title>")),
             qPrintable(dom.left(400)));
    QStringList headings;
    const QRegularExpression section(
        QStringLiteral("<section class=\"file\">\\s*<h2 class=\"file\">([^<]*)</h2>"));
    // Matches come in page order, so the comparison below checks the order of the files as well as
    // their names. The pattern takes no < inside a heading, so a name that became a real tag would
    // be missing from the list.
    for (const QRegularExpressionMatch &match : section.globalMatch(dom))
        headings += match.captured(1);
    // The dump is HTML source, so the expected second name is written in its escaped form.
    QCOMPARE(headings, (QStringList{QStringLiteral("pierwszy.mkv"),
                                    QStringLiteral("drugi &amp; &lt;b&gt;.mp4"), longName}));
    // The name must also stand in bold directly before the file's code block in the forum markup.
    QVERIFY(dom.contains(QStringLiteral("[b]drugi &amp; &lt;b&gt;.mp4[/b]\n[code]")));
}

QTEST_GUILESS_MAIN(ServerBrowserTest)
#include "tst_serverbrowser.moc"
