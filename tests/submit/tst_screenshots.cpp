// SPDX-License-Identifier: MIT
#include "base/runcancel.h"
#include "submit/screenshots.h"
#include "support/httppeer.h"
#include "support/uploadform.h"
#include "upload/imguploader.h"

#include <QBuffer>
#include <QImage>
#include <QLoggingCategory>
#include <QPixmap>
#include <QTest>
#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

// A frame as ffmpeg would hand it over: JPEG bytes, here of a plain colour and a size of its own
// so that every candidate encodes differently.
QByteArray jpegFrame(int number)
{
    // The width alone tells the frames apart: number 0 is 40 pixels wide and number 3 is 64. The
    // hue repeats after six frames, as 6 * 60 % 360 is 0 again.
    QImage image(40 + 8 * number, 30, QImage::Format_RGB32);
    image.fill(QColor::fromHsv(number * 60 % 360, 200, 200));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // Quality 90 differs from the 75 that a screenshot is written with, so the bytes of a
    // candidate are not simply the bytes to be uploaded.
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

// The first seed from 1 on whose draw over hasFrame does or does not stay at or after index from.
quint32 seedWhoseDrawStaysFrom(const QList<bool> &hasFrame, int from, bool stays)
{
    // The loop has no upper bound and ends only when some seed fits, so ask only for a draw that
    // can happen. Each seed gets a new generator, since the caller starts one from the same seed
    // and must see the same draws.
    for (quint32 seed = 1;; ++seed) {
        RandomGenerator random(seed);
        const QList<int> indexes = drawScreenshotIndexes(random, hasFrame);
        if (std::all_of(indexes.cbegin(), indexes.cend(), [from](int i) { return i >= from; }) ==
            stays)
            return seed;
    }
}

QString linkOf(int k)
{
    return u"http://img.test/%1.jpg"_s.arg(k);
}

} // namespace

// Follows the screenshots from the random draw over candidates through JPEG encoding to their
// upload. Several slots share their name with the function they test, hence the leading colons in
// the calls. Seed 1 is used in most places because its first draws are checked by
// generatorFollowsItsSeed and the expected picks can be worked out from them.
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
    void noLinkLinesOutliveSilencedDebugOutput();
    void picksOfDecodedFramesMatchTheWholeList_data();
    void picksOfDecodedFramesMatchTheWholeList();
};

void ScreenshotsTest::candidateIndex_data()
{
    // The expected values equal r * (n - 1) / 32768, rounded down, for a draw r from 0 to 32767.
    // With five candidates, 14000 gives 56000 / 32768 = 1.7, hence 1, and the highest draw gives
    // 3.99, hence 3.
    QTest::addColumn<int>("r");
    QTest::addColumn<int>("n");
    QTest::addColumn<int>("index");

    QTest::newRow("lowest draw") << 0 << 5 << 0;
    QTest::newRow("half way") << 16384 << 5 << 2;
    QTest::newRow("highest draw never reaches the last") << 32767 << 5 << 3;
    QTest::newRow("truncated, not rounded") << 14000 << 5 << 1;
    QTest::newRow("ten candidates") << 18467 << 10 << 5;
    // With a single candidate the factor n - 1 is 0, so any draw gives index 0. This is the one
    // size at which the last candidate can be reached.
    QTest::newRow("one candidate") << 32767 << 1 << 0;
    // 32767 * 99999 is 3276667233, more than a signed 32-bit integer holds, so the product needs a
    // wider type.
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

    // The braces matter: the elements of a braced list are evaluated from left to right, so the
    // draws land in the list in the order they were made.
    const QList<int> draws{random.draw(), random.draw(), random.draw(), random.draw()};

    QCOMPARE(draws, (QList<int>{41, 18467, 6334, 26500}));
}

// One letter per candidate: '1' a frame, '0' a frame that did not decode.
QList<bool> framesOf(const char *mask)
{
    QList<bool> hasFrame;
    for (const char *c = mask; *c; ++c)
        hasFrame.append(*c == '1');
    return hasFrame;
}

void ScreenshotsTest::drawScreenshotIndexes_data()
{
    // nextDraw is the number the generator gives after the picks, which pins down how many draws
    // were used. For seed 1 and 11111 the draws 41, 18467, 6334 and 26500 give 0, 2, 0 and 3; the
    // second 0 is skipped, and the next draw is 19169.
    QTest::addColumn<uint>("seed");
    QTest::addColumn<QList<bool>>("hasFrame");
    QTest::addColumn<QList<int>>("indexes");
    QTest::addColumn<int>("nextDraw");

    // Every frame there: the picks of every seed stay what they always were.
    QTest::newRow("one file, a repeat skipped")
        << 1u << framesOf("11111") << QList<int>{0, 2, 3} << 19169;
    // With ten candidates the same first three draws give 0, 5 and 1. There is no repeat, so the
    // fourth draw, 26500, is still to come.
    QTest::newRow("two files") << 1u << framesOf("1111111111") << QList<int>{0, 5, 1} << 26500;
    QTest::newRow("two files, another seed")
        << 7u << framesOf("1111111111") << QList<int>{0, 4, 1} << 15521;
    // Index 4 of five is out of reach of a draw, so its missing frame changes neither the picks
    // nor the number of draws.
    QTest::newRow("the never drawn last one missing")
        << 1u << framesOf("11110") << QList<int>{0, 2, 3} << 19169;
    // A draw that meets a missing frame ends its pass like a repeat.
    QTest::newRow("a drawn one missing") << 1u << framesOf("11011") << QList<int>{0, 3, 1} << 11478;
    // The draws give 0, 2, 0, 3, 2 and 1: both zeros meet the missing frame and the second 2 is a
    // repeat, which leaves 2, 3 and 1 after six draws.
    QTest::newRow("the first drawn missing")
        << 1u << framesOf("01111") << QList<int>{2, 3, 1} << 11478;
    QTest::newRow("only undrawn ones missing")
        << 7u << framesOf("1101100001") << QList<int>{0, 4, 1} << 15521;
    // The draws give 0, 5, 1, 7, 5, 4, 3 and 8. Those below 5 have no frame and the second 5 is a
    // repeat, so eight draws are needed for three picks.
    QTest::newRow("second file only")
        << 1u << framesOf("0000011111") << QList<int>{5, 7, 8} << 26962;
    // Fewer than three frames within reach: only those, and the draws still end.
    QTest::newRow("one frame within reach") << 1u << framesOf("10001") << QList<int>{0} << 18467;
    // The only frame is the last one, which is out of reach. The next draw is still the first of
    // the seed, so not a single draw was made.
    QTest::newRow("no frame within reach") << 1u << framesOf("00001") << QList<int>{} << 41;
    // Below four candidates nothing is drawn even if all have frames, and the generator is left
    // untouched.
    for (int n = 0; n < 4; ++n)
        QTest::addRow("%d candidates draw nothing", n)
            << 1u << QList<bool>(n, true) << QList<int>{} << 41;
}

void ScreenshotsTest::drawScreenshotIndexes()
{
    QFETCH(uint, seed);
    QFETCH(QList<bool>, hasFrame);
    QFETCH(QList<int>, indexes);
    QFETCH(int, nextDraw);
    RandomGenerator random(seed);

    QCOMPARE(::drawScreenshotIndexes(random, hasFrame), indexes);
    // Picks alone could match by chance; the next number also shows that the generator was
    // advanced by the expected number of draws.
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
    // For bytes that are no image the pixmap is null and saving it writes nothing, so expected
    // stays empty and the comparison below holds for both kinds of row.
    decoded.save(&buffer, "JPG", 75);
    QCOMPARE(encoded, expected);
    QCOMPARE(encoded.isEmpty(), !decodes);
    if (decodes)
        QCOMPARE(QImage::fromData(encoded, "JPG").size(), QImage::fromData(candidate).size());
}

void ScreenshotsTest::uploadScreenshots_data()
{
    // failingUpload counts uploads from 0, with -1 for none, while picked holds candidate indexes
    // in the order of upload. The link list has three places in each row, whatever was picked or
    // failed.
    QTest::addColumn<QList<QByteArray>>("candidates");
    QTest::addColumn<int>("failingUpload");
    QTest::addColumn<QList<int>>("picked");
    QTest::addColumn<QStringList>("links");

    // Seed 1 with five candidates picks 0, 2 and 3, in this order.
    QTest::newRow("three links") << frames(5) << -1 << QList<int>{0, 2, 3}
                                 << QStringList{linkOf(0), linkOf(1), linkOf(2)};
    QTest::newRow("failed second upload keeps its place")
        << frames(5) << 1 << QList<int>{0, 2, 3} << QStringList{linkOf(0), QString(), linkOf(2)};
    // Without frame 2 the mask is 11011, for which seed 1 draws 0, 3 and 1, as in the table for
    // drawScreenshotIndexes.
    QList<QByteArray> withNullFrame = frames(5);
    withNullFrame[2].clear();
    QTest::newRow("frame that did not decode is passed over")
        << withNullFrame << -1 << QList<int>{0, 3, 1}
        << QStringList{linkOf(0), linkOf(1), linkOf(2)};
    // Only candidate 0 keeps its bytes, so one picture goes out and the two places left over are
    // filled with empty links.
    QList<QByteArray> oneFrame = frames(5);
    for (int k = 1; k < 5; ++k)
        oneFrame[k].clear();
    QTest::newRow("one frame: one upload, two empty links")
        << oneFrame << -1 << QList<int>{0} << QStringList{linkOf(0), QString(), QString()};
}

void ScreenshotsTest::uploadScreenshots()
{
    QFETCH(QList<QByteArray>, candidates);
    QFETCH(int, failingUpload);
    QFETCH(QList<int>, picked);
    QFETCH(QStringList, links);
    HttpPeer peer;
    QVERIFY(peer.listen());
    RunCancel cancel;
    ImgUploader uploader(peer.url(u"/up.php"_s), cancel);
    QString label = u"Generowanie miniaturek..."_s;
    // Keeps the text of the latest progress report, which the responder below compares with the
    // one it saw for the request before.
    connect(&uploader, &ImgUploader::progressed, &uploader,
            [&label](std::optional<int>, const QString &reported) { label = reported; });
    QStringList labelsSeen;
    peer.setResponder([&](const HttpPeer::Request &) {
        // The label follows the upload's first progress report, which may still be queued; a
        // label that never changes shows in the comparison of the labels seen.
        const QString before =
            labelsSeen.isEmpty() ? u"Generowanie miniaturek..."_s : labelsSeen.last();
        static_cast<void>(QTest::qWaitFor([&] { return label != before; }, 30000));
        labelsSeen.append(label);
        // The label was appended just above, so the first request has k = 0. The same k chooses
        // the failing upload and the link sent back.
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
        ::uploadScreenshots(pickScreenshots(ScreenshotCandidates(candidates), random), uploader);

    QCOMPARE(result, links);
    const QStringList labels{u"Wysylanie zrzutu 1/3..."_s, u"Wysylanie zrzutu 2/3..."_s,
                             u"Wysylanie zrzutu 3/3..."_s};
    // The total in the label stays 3 even when fewer pictures were picked: with one frame the only
    // label is 1/3.
    QCOMPARE(labelsSeen, labels.first(picked.size()));
    QCOMPARE(peer.requests().size(), picked.size());
    for (int k = 0; k < picked.size(); ++k) {
        const std::optional<ImageUpload> file = readImageUpload(peer.requests().at(k));
        QVERIFY(file);
        // The name counts uploads, not candidates: for the picks 0, 3 and 1, candidate 3 goes out
        // as scr1.jpg.
        QCOMPARE(file->uploadName, "scr" + QByteArray::number(k) + ".jpg");
        QCOMPARE(file->mimeType, QByteArray("image/jpeg"));
        QCOMPARE(file->payload, ::encodeScreenshot(candidates.at(picked.at(k))));
        QVERIFY(!file->payload.isEmpty());
    }
}

void ScreenshotsTest::uploadScreenshotsNeedsFourCandidates()
{
    HttpPeer peer;
    QVERIFY(peer.listen());
    RunCancel cancel;
    ImgUploader uploader(peer.url(u"/up.php"_s), cancel);
    RandomGenerator random(1);

    // Too few candidates give an empty list, not three empty links as with one usable frame among
    // five, and no request is made.
    QCOMPARE(
        ::uploadScreenshots(pickScreenshots(ScreenshotCandidates(frames(3)), random), uploader),
        QStringList());
    QVERIFY(peer.requests().isEmpty());
}

void ScreenshotsTest::picksOfDecodedFramesMatchTheWholeList_data()
{
    // earlier holds the candidates of files already done and own those of the file whose frames
    // are decoded; in the whole list own comes after earlier. picked tells whether the decoded
    // frames alone are enough for the draw.
    QTest::addColumn<QList<QByteArray>>("earlier");
    QTest::addColumn<QList<QByteArray>>("own"); // of the file whose frames are decoded
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<bool>("picked");

    QList<QByteArray> withNullFrame = frames(5);
    withNullFrame[2].clear();
    // Frames 5 to 9, which differ from the frames 0 to 4 used as own, so a pick taken from the
    // wrong file shows in the compared bytes.
    const QList<QByteArray> earlier = frames(10).mid(5);
    const QList<bool> tenFrames(10, true);
    QTest::newRow("one file") << QList<QByteArray>() << frames(5) << 1u << true;
    QTest::newRow("one file, a frame that did not decode")
        << QList<QByteArray>() << withNullFrame << 1u << true;
    // Five earlier candidates come first, so the decoded file covers indexes 5 to 9 and the seed
    // must be one that draws nothing below 5.
    QTest::newRow("every draw on the decoded file")
        << earlier << frames(5) << seedWhoseDrawStaysFrom(tenFrames, 5, true) << true;
    // Here at least one draw falls below 5, on a file whose frames were not handed over decoded,
    // so no picks may come back.
    QTest::newRow("a draw on an earlier file")
        << earlier << frames(5) << seedWhoseDrawStaysFrom(tenFrames, 5, false) << false;
}

// Screenshots drawn from a file's decoded frames while it is still being grabbed must be those
// the whole list gives, encoded to the same bytes, with the generator left in the same state.
void ScreenshotsTest::picksOfDecodedFramesMatchTheWholeList()
{
    QFETCH(QList<QByteArray>, earlier);
    QFETCH(QList<QByteArray>, own);
    QFETCH(quint32, seed);
    QFETCH(bool, picked);
    QList<QPixmap> decoded;
    for (const QByteArray &candidate : own) {
        // A pixmap is added before loading, and stays null if the bytes do not decode. So decoded
        // and own keep the same length and order.
        decoded.append(QPixmap());
        decoded.last().loadFromData(candidate);
    }
    // Two generators with the same seed: each way of picking uses up its own draws, and the two
    // can be compared afterwards.
    RandomGenerator aheadRandom(seed);
    RandomGenerator wholeRandom(seed);

    const std::optional<ScreenshotPicks> ahead =
        pickScreenshotsOfDecoded(ScreenshotCandidates(earlier), own, decoded, aheadRandom);
    const ScreenshotPicks whole = pickScreenshots(ScreenshotCandidates(earlier + own), wholeRandom);

    QCOMPARE(ahead.has_value(), picked);
    // Without picks from the decoded frames there is nothing to compare with the whole list.
    if (!ahead)
        return;
    QCOMPARE(ahead->candidateCount, whole.candidateCount);
    QCOMPARE(ahead->candidates, whole.candidates);
    QCOMPARE(ahead->jpegs.size(), whole.jpegs.size());
    for (qsizetype k = 0; k < whole.jpegs.size(); ++k) {
        QCOMPARE(ahead->jpegs[k].get(), whole.jpegs[k].get());
        // Entry k must also be the encoding of candidate k, so the two lists run in the same
        // order. The same entry is read here a second time, so get() must allow repeated calls.
        QCOMPARE(ahead->jpegs[k].get(), std::optional(::encodeScreenshot(whole.candidates[k])));
    }
    // Equal next numbers mean that both ways used the same number of draws, so whatever draws
    // afterwards gets the same numbers either way.
    QCOMPARE(aheadRandom.draw(), wholeRandom.draw());
}

// Users read these lines to learn why the run ended with exit code 3: a rule that silences debug
// output, as some systems set for every program, leaves them.
void ScreenshotsTest::noLinkLinesOutliveSilencedDebugOutput()
{
    HttpPeer peer;
    QVERIFY(peer.listen());
    HttpPeer::Reply failure;
    failure.status = 500;
    failure.reason = "Internal Server Error";
    peer.setReply(failure);
    RunCancel cancel;
    ImgUploader uploader(peer.url(u"/up.php"_s), cancel);
    RandomGenerator random(1);
    // Filter rules hold for the whole process, so they would also reach the cases that run after
    // this one unless taken back.
    QLoggingCategory::setFilterRules(u"*.debug=false"_s);
    // Each expected line is announced before the upload, and the test fails if one does not
    // arrive. The type has to match as well: a line logged as debug output would be silenced by
    // the rule above.
    for (int k = 0; k < 3; ++k)
        QTest::ignoreMessage(QtInfoMsg,
                             qPrintable(u"No link for scr%1.jpg: HTTP status 500"_s.arg(k)));

    const QStringList links =
        ::uploadScreenshots(pickScreenshots(ScreenshotCandidates(frames(5)), random), uploader);

    // Reset before the comparison, because a failing QCOMPARE returns at once and would leave the
    // rule in force.
    QLoggingCategory::setFilterRules(QString());
    QCOMPARE(links, QStringList(3, QString()));
}

// The tests use QPixmap, which needs the GUI application object that this macro creates.
QTEST_MAIN(ScreenshotsTest)
#include "tst_screenshots.moc"
