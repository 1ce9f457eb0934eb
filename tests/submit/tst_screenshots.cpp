// SPDX-License-Identifier: MIT
#include "submit/screenshots.h"
#include "support/httppeer.h"
#include "support/uploadform.h"
#include "upload/imguploader.h"

#include <QBuffer>
#include <QImage>
#include <QPixmap>
#include <QProgressDialog>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// A frame as ffmpeg would hand it over: JPEG bytes, here of a plain colour and a size of its own
// so that every candidate encodes differently.
QByteArray jpegFrame(int number)
{
    QImage image(40 + 8 * number, 30, QImage::Format_RGB32);
    image.fill(QColor::fromHsv(number * 60 % 360, 200, 200));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 90);
    return bytes;
}

QList<QByteArray> frames(int count)
{
    QList<QByteArray> candidates;
    for (int i = 0; i < count; ++i)
        candidates.append(jpegFrame(i));
    return candidates;
}

QString linkOf(int k)
{
    return u"http://img.test/%1.jpg"_s.arg(k);
}

} // namespace

class ScreenshotsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void candidateIndex_data();
    void candidateIndex();
    void generatorFollowsItsSeed();
    void drawScreenshotIndexes_data();
    void drawScreenshotIndexes();
    void encodeScreenshot_data();
    void encodeScreenshot();
    void uploadScreenshots_data();
    void uploadScreenshots();
    void uploadScreenshotsNeedsFourCandidates();
};

void ScreenshotsTest::candidateIndex_data()
{
    QTest::addColumn<int>("r");
    QTest::addColumn<int>("n");
    QTest::addColumn<int>("index");

    QTest::newRow("lowest draw") << 0 << 5 << 0;
    QTest::newRow("half way") << 16384 << 5 << 2;
    QTest::newRow("highest draw never reaches the last") << 32767 << 5 << 3;
    QTest::newRow("truncated, not rounded") << 14000 << 5 << 1;
    QTest::newRow("ten candidates") << 18467 << 10 << 5;
    QTest::newRow("one candidate") << 32767 << 1 << 0;
    QTest::newRow("product beyond 32 bits") << 32767 << 100000 << 99995;
}

void ScreenshotsTest::candidateIndex()
{
    QFETCH(int, r);
    QFETCH(int, n);
    QFETCH(int, index);

    QCOMPARE(::candidateIndex(r, n), index);
}

void ScreenshotsTest::generatorFollowsItsSeed()
{
    RandomGenerator random(1);

    const QList<int> draws{random.draw(), random.draw(), random.draw(), random.draw()};

    QCOMPARE(draws, (QList<int>{41, 18467, 6334, 26500}));
}

void ScreenshotsTest::drawScreenshotIndexes_data()
{
    QTest::addColumn<int>("n");
    QTest::addColumn<QList<int>>("indexes");
    QTest::addColumn<int>("nextDraw");

    QTest::newRow("one file, a repeat skipped") << 5 << QList<int>{0, 2, 3} << 19169;
    QTest::newRow("two files") << 10 << QList<int>{0, 5, 1} << 26500;
    for (int n = 0; n < 4; ++n)
        QTest::addRow("%d candidates draw nothing", n) << n << QList<int>{} << 41;
}

void ScreenshotsTest::drawScreenshotIndexes()
{
    QFETCH(int, n);
    QFETCH(QList<int>, indexes);
    QFETCH(int, nextDraw);
    RandomGenerator random(1);

    QCOMPARE(::drawScreenshotIndexes(random, n), indexes);
    QCOMPARE(random.draw(), nextDraw);
}

void ScreenshotsTest::encodeScreenshot_data()
{
    QTest::addColumn<QByteArray>("candidate");
    QTest::addColumn<bool>("decodes");

    QTest::newRow("JPEG frame") << jpegFrame(3) << true;
    QTest::newRow("no bytes") << QByteArray() << false;
    QTest::newRow("not an image") << QByteArray("frame grab failed") << false;
}

void ScreenshotsTest::encodeScreenshot()
{
    QFETCH(QByteArray, candidate);
    QFETCH(bool, decodes);

    const QByteArray encoded = ::encodeScreenshot(candidate);

    // The same frame decoded into a pixmap first and written at the JPEG writer's default, 75.
    const QPixmap decoded = QPixmap::fromImage(QImage::fromData(candidate));
    QByteArray expected;
    QBuffer buffer(&expected);
    buffer.open(QIODevice::WriteOnly);
    decoded.save(&buffer, "JPG", 75);
    QCOMPARE(encoded, expected);
    QCOMPARE(encoded.isEmpty(), !decodes);
    if (decodes)
        QCOMPARE(QImage::fromData(encoded, "JPG").size(), QImage::fromData(candidate).size());
}

void ScreenshotsTest::uploadScreenshots_data()
{
    QTest::addColumn<QList<QByteArray>>("candidates");
    QTest::addColumn<int>("failingUpload");
    QTest::addColumn<QStringList>("links");

    // Seed 1 with five candidates picks 0, 2 and 3, in this order.
    QTest::newRow("three links") << frames(5) << -1 << QStringList{linkOf(0), linkOf(1), linkOf(2)};
    QTest::newRow("failed second upload keeps its place")
        << frames(5) << 1 << QStringList{linkOf(0), QString(), linkOf(2)};
    QList<QByteArray> withNullFrame = frames(5);
    withNullFrame[2].clear();
    QTest::newRow("frame that did not decode goes out empty")
        << withNullFrame << -1 << QStringList{linkOf(0), linkOf(1), linkOf(2)};
}

void ScreenshotsTest::uploadScreenshots()
{
    QFETCH(QList<QByteArray>, candidates);
    QFETCH(int, failingUpload);
    QFETCH(QStringList, links);
    QProgressDialog window(u"Generowanie miniaturek..."_s, u"Anuluj"_s, 1, 9);
    HttpPeer peer;
    QVERIFY(peer.listen());
    ImgUploader uploader(&window, peer.url(u"/up.php"_s));
    QStringList labelsSeen;
    peer.setResponder([&](const HttpPeer::Request &) {
        // The label follows the upload's first progress report, which may still be queued; a
        // label that never changes shows in the comparison of the labels seen.
        const QString before =
            labelsSeen.isEmpty() ? u"Generowanie miniaturek..."_s : labelsSeen.last();
        static_cast<void>(QTest::qWaitFor([&] { return window.labelText() != before; }, 30000));
        labelsSeen.append(window.labelText());
        const int k = static_cast<int>(labelsSeen.size()) - 1;
        if (k == failingUpload) {
            HttpPeer::Reply failure;
            failure.status = 500;
            failure.reason = "Internal Server Error";
            return failure;
        }
        return HttpPeer::linkPage(linkOf(k).toLatin1());
    });
    RandomGenerator random(1);

    const QStringList result =
        ::uploadScreenshots(ScreenshotCandidates(candidates), uploader, random);

    QCOMPARE(result, links);
    QCOMPARE(labelsSeen, (QStringList{u"Wysylanie zrzutu 1/3..."_s, u"Wysylanie zrzutu 2/3..."_s,
                                      u"Wysylanie zrzutu 3/3..."_s}));
    QCOMPARE(peer.requests().size(), 3);
    const QList<int> picked{0, 2, 3};
    for (int k = 0; k < 3; ++k) {
        const std::optional<ImageUpload> file = readImageUpload(peer.requests().at(k));
        QVERIFY(file);
        QCOMPARE(file->uploadName, "scr" + QByteArray::number(k) + ".jpg");
        QCOMPARE(file->mimeType, QByteArray("image/jpeg"));
        QCOMPARE(file->payload, ::encodeScreenshot(candidates.at(picked.at(k))));
        QCOMPARE(file->payload.isEmpty(), candidates.at(picked.at(k)).isEmpty());
    }
}

void ScreenshotsTest::uploadScreenshotsNeedsFourCandidates()
{
    QProgressDialog window(u"Generowanie miniaturek..."_s, u"Anuluj"_s, 1, 9);
    HttpPeer peer;
    QVERIFY(peer.listen());
    ImgUploader uploader(&window, peer.url(u"/up.php"_s));
    RandomGenerator random(1);

    QCOMPARE(::uploadScreenshots(ScreenshotCandidates(frames(3)), uploader, random), QStringList());
    QVERIFY(peer.requests().isEmpty());
}

QTEST_MAIN(ScreenshotsTest)
#include "tst_screenshots.moc"
