// SPDX-License-Identifier: MIT
#include "base/runcancel.h"
#include "serverfixture.h"
#include "submit/description.h"
#include "upload/imguploader.h"

#include <QApplication>
#include <QDir>
#include <QRegularExpression>
#include <QTest>
#include <httplib.h>
#include <limits>

Q_DECLARE_METATYPE(StorageLimits)

namespace {

QByteArray fetch(httplib::Client &client, const QString &url, const QString &base)
{
    const auto reply = client.Get(url.mid(base.size()).toStdString());
    if (!reply || reply->status != 200)
        return {};
    return QByteArray(reply->body.data(), qsizetype(reply->body.size()));
}

} // namespace

// The tool's own upload and submission code against the server, over loopback.
class ServerClientTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void toolRunEndsInAPreparedPage();
    void rejectedUploadGivesTheToolAnEmptyLink();
    void refusalsAreToldInTheServicesOwnWords_data();
    void refusalsAreToldInTheServicesOwnWords();
};

void ServerClientTest::toolRunEndsInAPreparedPage()
{
    InProcessServer server;
    QVERIFY(server.isListening());
    RunCancel cancel;
    ImgUploader uploader(QUrl(server.baseUrl() + QStringLiteral("/up.php")), cancel);

    const QByteArray sheet = encodeImage(samplePicture(1036, 600), "PNG");
    const QString sheetLink =
        uploader.upload(sheet, QStringLiteral("thumbs.png"), QStringLiteral("image/png"),
                        QStringLiteral("Wysylanie miniaturek..."));
    QVERIFY2(sheetLink.startsWith(server.baseUrl() + QStringLiteral("/i/")), qPrintable(sheetLink));

    QStringList screenshotLinks;
    QList<QByteArray> screenshots;
    for (int i = 0; i < 3; ++i) {
        screenshots += encodeImage(samplePicture(320 + i, 180), "JPEG");
        screenshotLinks += uploader.upload(screenshots.last(), QStringLiteral("scr%1.jpg").arg(i),
                                           QStringLiteral("image/jpeg"),
                                           QStringLiteral("Wysylanie zrzutu %1/3...").arg(i + 1));
        QVERIFY(!screenshotLinks.last().isEmpty());
    }

    const QString id = QStringLiteral("00112233445566778899aabbccddeeff");
    const QList<FileRecord> records = {
        {id, sheetLink, QStringLiteral("film <1> & \"2\".mkv"),
         QStringLiteral("General\r\nComplete name : /home/jan/film.mkv\r\n"
                        "Title : <script>alert(1)</script>\r\n")},
        {QString(), QString(), QStringLiteral("b.mkv"), QString::fromUtf8("Tytu\xc5\x82")},
    };
    postDescription(encodeDescriptionBody(foldDescription(records, screenshotLinks)),
                    server.baseUrl(), cancel);

    httplib::Client client("127.0.0.1", server.port());
    const QString page =
        QString::fromUtf8(fetch(client, pageAddress(server.baseUrl(), id), server.baseUrl()));
    QVERIFY(page.contains(
        QStringLiteral("<title>film &lt;1&gt; &amp; &quot;2&quot;.mkv (+1)</title>")));
    QVERIFY(page.contains(QStringLiteral("<h2 class=\"file\">film.mkv</h2>")));
    QVERIFY(page.contains(QStringLiteral("Title : &lt;script&gt;alert(1)&lt;/script&gt;")));
    // The page is public: the report names the file without its folders.
    QVERIFY(page.contains(QStringLiteral("Complete name : film.mkv\r\n")));
    QVERIFY(!page.contains(QStringLiteral("/home/jan")));
    QVERIFY(page.contains(QString::fromUtf8("<pre class=\"report\">Tytu\xc5\x82</pre>")));
    QVERIFY(page.contains(QStringLiteral("[img]%1[/img]").arg(sheetLink)));
    QVERIFY(page.contains(QStringLiteral("<img src=\"%1\"").arg(sheetLink)));
    QCOMPARE(fetch(client, sheetLink, server.baseUrl()), sheet);
    for (int i = 0; i < 3; ++i) {
        QVERIFY(page.contains(QStringLiteral("<img src=\"%1\"").arg(screenshotLinks[i])));
        QCOMPARE(fetch(client, screenshotLinks[i], server.baseUrl()), screenshots[i]);
    }
}

void ServerClientTest::rejectedUploadGivesTheToolAnEmptyLink()
{
    InProcessServer server;
    QVERIFY(server.isListening());
    RunCancel cancel;
    ImgUploader uploader(QUrl(server.baseUrl() + QStringLiteral("/up.php")), cancel);
    QCOMPARE(uploader.upload("GIF89a not really", QStringLiteral("thumbs.png"),
                             QStringLiteral("image/png"),
                             QStringLiteral("Wysylanie miniaturek...")),
             QString());
}

void ServerClientTest::refusalsAreToldInTheServicesOwnWords_data()
{
    // The limits, and what the refused submission and upload are told: the limit and when to
    // try again, beyond the bare status.
    QTest::addColumn<StorageLimits>("limits");
    QTest::addColumn<QString>("submission");
    QTest::addColumn<QString>("upload");
    StorageLimits versions;
    versions.versionsPerHour = 1;
    QTest::newRow("versions per hour")
        << versions
        << QStringLiteral("^HTTP 429: Za duzo nowych wersji tego opisu z tego adresu w ciagu "
                          "godziny \\(najwiecej 1\\); sprobuj ponownie za \\d+ s$")
        << QString();
    // One description with its row's cost fits, a second one does not, and then no image.
    StorageLimits quota;
    quota.quotaPerHour = 900;
    QTest::newRow("quota")
        << quota
        << QStringLiteral("^HTTP 429: Przekroczono limit 900 bajtow na godzine z tego adresu; "
                          "sprobuj ponownie za \\d+ s$")
        << QStringLiteral("^HTTP status 429: Przekroczono limit 900 bajtow na godzine z tego "
                          "adresu; sprobuj ponownie za \\d+ s$");
    StorageLimits floor;
    floor.minFree = std::numeric_limits<qint64>::max() / 2;
    floor.folders = QStringList{QDir::tempPath()};
    QTest::newRow("free space")
        << floor << QStringLiteral("^HTTP 507: Za malo miejsca na dysku serwera.* \\d+ s$")
        << QStringLiteral("^HTTP status 507: Za malo miejsca na dysku serwera.* \\d+ s$");
}

void ServerClientTest::refusalsAreToldInTheServicesOwnWords()
{
    QFETCH(StorageLimits, limits);
    QFETCH(QString, submission);
    QFETCH(QString, upload);
    InProcessServer server(32 * 1024 * 1024, limits);
    QVERIFY(server.isListening());
    RunCancel cancel;
    const QByteArray body =
        encodeDescriptionBody({QString(300, u'm'),
                               {},
                               QStringLiteral("a.mkv"),
                               {},
                               QStringLiteral("00112233445566778899aabbccddeeff")});
    std::optional<QString> refusal;
    for (int i = 0; i < 3 && !refusal; ++i)
        refusal = postDescription(body, server.baseUrl(), cancel);
    QVERIFY(refusal);
    QVERIFY2(QRegularExpression(submission).match(*refusal).hasMatch(), qPrintable(*refusal));

    if (upload.isEmpty())
        return;
    ImgUploader uploader(QUrl(server.baseUrl() + QStringLiteral("/up.php")), cancel);
    QCOMPARE(uploader.upload(encodeImage(samplePicture(64, 64), "PNG"),
                             QStringLiteral("thumbs.png"), QStringLiteral("image/png"),
                             QStringLiteral("Wysylanie miniaturek...")),
             QString());
    QVERIFY2(QRegularExpression(upload).match(uploader.lastFailure()).hasMatch(),
             qPrintable(uploader.lastFailure()));
}

QTEST_MAIN(ServerClientTest)
#include "tst_serverclient.moc"
