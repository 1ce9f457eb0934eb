// SPDX-License-Identifier: MIT
#include "harness.h"
#include "support/httppeer.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRegularExpression>
#include <QTest>
#include <QUrl>

using namespace e2e;

// One whole run, watched from outside: two generated videos in a home-like folder with a missing
// path between them, a peer that plays both web services and a fake browser. The run happens once;
// each test looks at one side of what it sent.
class WholeRunTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void runEndsAtTheBrowserWithoutTheMissingFile();
    void requestsComeInOrder();
    void imageUploadsAreExactForms();
    void captureTimesSpreadOverEachFile_data();
    void captureTimesSpreadOverEachFile();
    void sheetsArePngsWithAlpha_data();
    void sheetsArePngsWithAlpha();
    void screenshotsAreTheSeededCandidates();
    void descriptionCarriesEveryRecord();
    void reportsNameTheFilesWithoutFolders();

private:
    QList<ImageUpload> uploads() const;
    QImage candidateFrame(int index) const;
    QString pageAddress() const;

    Workspace workspace;
    HttpPeer peer;
    QString home = workspace.path(QStringLiteral("home/jan"));
    QString firstVideo = home + QStringLiteral("/Wideo/first clip.mp4");
    QString secondVideo = home + QStringLiteral("/Wideo/lato/żółć próba.mkv");
    QByteArray firstVideoBytes;
    QByteArray firstReport;
    QByteArray secondReport;
    int uploadCount = 0;
    int exitCode = -1;
    bool exitedNormally = false;
    QStringList stderrLines;
};

namespace {

QByteArray linkOf(int upload)
{
    return "http://127.0.0.1/i/" + QByteArray::number(upload);
}

// Where cell k (0..8, row-major) of a sheet lies: 9 px margins and gaps around 333 px wide cells.
QRect cellRect(int k, int cellHeight)
{
    const int column = k % 3;
    const int row = k / 3;
    return QRect(column * 333 + 9 * (column + 1), row * cellHeight + 9 * (row + 1), 333,
                 cellHeight);
}

} // namespace

void WholeRunTest::initTestCase()
{
    QVERIFY(workspace.isValid());
    QVERIFY2(QByteArray(OPISGEN_IMAGE_HOST) == QByteArray(OPISGEN_DESCRIPTION_HOST),
             "the peer plays both services, so the build must point both at one host");
    QVERIFY(QDir().mkpath(QFileInfo(secondVideo).path()));
    QVERIFY(makeVideo(firstVideo, 150, QSize(320, 240)));
    QVERIFY(makeVideo(secondVideo, 20, QSize(320, 180)));
    workspace.addRealTool(QStringLiteral("mediainfo"));
    workspace.addLoggingFfmpeg();
    workspace.addBrowser();
    firstReport = publishedReport(firstVideo);
    secondReport = publishedReport(secondVideo);
    QVERIFY(!firstReport.isEmpty() && !secondReport.isEmpty());
    firstVideoBytes = readFile(firstVideo);
    QVERIFY(!firstVideoBytes.isEmpty());

    QVERIFY(peer.listen(QHostAddress::LocalHost, servicePort()));
    peer.setResponder([this](const HttpPeer::Request &request) {
        if (request.target != "/up.php")
            return HttpPeer::Reply{};
        // The fingerprint must already be taken when the first sheet goes out: from now on the
        // first file no longer has the bytes it had.
        if (++uploadCount == 1) {
            QFile changed(firstVideo);
            if (changed.open(QIODevice::ReadWrite))
                changed.write(QByteArray(64, 'x'));
        }
        return HttpPeer::linkPage(linkOf(uploadCount));
    });

    QProcessEnvironment environment = frozenClock(QStringLiteral("2026-12-15 12:00:20"));
    environment.insert(QStringLiteral("HOME"), home);
    Opisgen opisgen(workspace,
                    {firstVideo, workspace.path(QStringLiteral("missing.avi")), secondVideo},
                    environment);
    // The page is prepared without the missing path, which one box then names.
    const QString box = waitForWindow(QStringLiteral("Blad"), runTimeoutMs);
    QVERIFY(!box.isEmpty());
    const BoxTexts summary = boxTexts(box);
    QCOMPARE(summary.text, QStringLiteral("Strona zostala przygotowana bez tych plikow:"));
    QCOMPARE(summary.informativeText,
             workspace.path(QStringLiteral("missing.avi")) + QStringLiteral(" (nie istnieje)"));
    QVERIFY(pressKeys(box, {QStringLiteral("Return")}));
    QVERIFY2(opisgen.waitForFinished(), qPrintable(opisgen.stderrLines().join(QLatin1Char('\n'))));
    exitedNormally = opisgen.exitedNormally();
    exitCode = opisgen.exitCode();
    stderrLines = opisgen.stderrLines();

    // Later comparisons grab frames from the first file again.
    QFile restored(firstVideo);
    QVERIFY(restored.open(QIODevice::WriteOnly | QIODevice::Truncate));
    restored.write(firstVideoBytes);
}

QList<ImageUpload> WholeRunTest::uploads() const
{
    return imageUploads(peer.requests());
}

// Candidates are frames 1 to 5 of the first file, then frames 1 to 5 of the second.
QImage WholeRunTest::candidateFrame(int index) const
{
    const QList<QPair<QString, QString>> grabs = workspace.grabs();
    const QPair<QString, QString> grab = grabs.value(index < 5 ? index : 9 + index - 5);
    return grabFrame(grab.first, grab.second);
}

QString WholeRunTest::pageAddress() const
{
    return descriptionServiceBase() + QStringLiteral("/generator/?id=") +
           QString::fromLatin1(md5Hex(firstVideoBytes));
}

// The page is prepared and shown, but it lacks a file the user named: exit code 3, and the debug
// line says which and why.
void WholeRunTest::runEndsAtTheBrowserWithoutTheMissingFile()
{
    QVERIFY(exitedNormally);
    QCOMPARE(exitCode, 3);
    QVERIFY2(stderrLines.contains(QStringLiteral("Skipped %1: it does not exist")
                                      .arg(workspace.path(QStringLiteral("missing.avi")))),
             qPrintable(stderrLines.join(QLatin1Char('\n'))));
    QVERIFY2(stderrLines.contains(QStringLiteral("Final url: ") + pageAddress()),
             qPrintable(stderrLines.join(QLatin1Char('\n'))));

    const QString browserFile = workspace.path(QStringLiteral("browser.txt"));
    QVERIFY(waitForFile(browserFile));
    QFile browser(browserFile);
    QVERIFY(browser.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(browser.readAll()), pageAddress() + QLatin1Char('\n'));
}

void WholeRunTest::requestsComeInOrder()
{
    QList<QByteArray> targets;
    for (const HttpPeer::Request &request : peer.requests())
        targets.append(request.method + ' ' + request.target);
    const QByteArray upload = "POST /up.php";
    QCOMPARE(targets, QList<QByteArray>(
                          {upload, upload, upload, upload, upload, "POST /generator/prepare.php"}));

    QList<QByteArray> names;
    for (const ImageUpload &image : uploads())
        names.append(image.uploadName + ' ' + image.mimeType);
    QCOMPARE(names, QList<QByteArray>({"thumbs.png image/png", "thumbs.png image/png",
                                       "scr0.jpg image/jpeg", "scr1.jpg image/jpeg",
                                       "scr2.jpg image/jpeg"}));
}

void WholeRunTest::imageUploadsAreExactForms()
{
    QSet<QByteArray> boundaries;
    for (const HttpPeer::Request &request : peer.requests()) {
        if (request.target != "/up.php")
            continue;
        QCOMPARE(request.headerCount("Content-Type"), 1);
        QCOMPARE(request.header("Content-Length"), QByteArray::number(request.body.size()));
        const std::optional<ImageUpload> image =
            readImageUpload(request.header("Content-Type"), request.body);
        QVERIFY2(image, request.head.constData());
        boundaries.insert(image->boundary);
    }
    QCOMPARE(boundaries.size(), 5);
}

void WholeRunTest::captureTimesSpreadOverEachFile_data()
{
    QTest::addColumn<int>("file");
    QTest::addColumn<QStringList>("seeks");
    // Under twenty minutes the frames end a tenth of the file before its end: nine steps of
    // 150 / 10 s and of 20 / 10 s.
    QTest::newRow("150 s") << 0
                           << QStringList{"15", "30", "45", "60", "75", "90", "105", "120", "135"};
    QTest::newRow("20 s") << 1 << QStringList{"2", "4", "6", "8", "10", "12", "14", "16", "18"};
}

void WholeRunTest::captureTimesSpreadOverEachFile()
{
    QFETCH(int, file);
    QFETCH(QStringList, seeks);
    const QList<QPair<QString, QString>> grabs = workspace.grabs();
    QCOMPARE(grabs.size(), 18);
    for (int n = 0; n < 9; ++n) {
        QCOMPARE(grabs[file * 9 + n].first, seeks[n]);
        QCOMPARE(grabs[file * 9 + n].second, file == 0 ? firstVideo : secondVideo);
    }
}

void WholeRunTest::sheetsArePngsWithAlpha_data()
{
    QTest::addColumn<int>("file");
    QTest::addColumn<int>("cellHeight");
    // Cells are 333 px wide; the height follows the frames: 4:3 first, then 16:9.
    QTest::newRow("first file, 320 x 240") << 0 << 249;
    QTest::newRow("second file, 320 x 180") << 1 << 187;
}

void WholeRunTest::sheetsArePngsWithAlpha()
{
    QFETCH(int, file);
    QFETCH(int, cellHeight);
    const QList<ImageUpload> images = uploads();
    QVERIFY(images.size() > file);
    const QByteArray png = images[file].payload;
    QVERIFY(png.startsWith("\x89PNG\r\n\x1a\n"));
    const QImage sheet = QImage::fromData(png, "PNG");
    QCOMPARE(sheet.size(), QSize(1036, 3 * cellHeight + 36));
    QVERIFY(sheet.hasAlphaChannel());
    QCOMPARE(qAlpha(sheet.pixel(0, 0)), 0);
    QCOMPARE(qAlpha(sheet.pixel(1035, sheet.height() - 1)), 0);

    // Each cell shows its own frame: compare the part above the time label with the frames
    // that the real ffmpeg gives at the times that opisgen asked for.
    const QList<QPair<QString, QString>> grabs = workspace.grabs();
    QCOMPARE(grabs.size(), 18);
    QList<QImage> frames;
    for (int n = 0; n < 9; ++n) {
        const QPair<QString, QString> grab = grabs[file * 9 + n];
        frames.append(grabFrame(grab.first, grab.second)
                          .scaled(333, cellHeight, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                          .copy(0, 0, 333, cellHeight - 25));
    }
    for (int k = 0; k < 9; ++k) {
        const QRect cell = cellRect(k, cellHeight);
        const QImage shown = sheet.copy(cell.x(), cell.y(), 333, cellHeight - 25);
        QVERIFY2(imageDifference(shown, frames[k]) < 2.0, qPrintable(QString::number(k)));
        for (int other = 0; other < 9; ++other) {
            if (other != k)
                QVERIFY(imageDifference(shown, frames[other]) > imageDifference(shown, frames[k]));
        }
    }
}

void WholeRunTest::screenshotsAreTheSeededCandidates()
{
    QVERIFY2(frozenClock({}).contains(QStringLiteral("LD_PRELOAD")),
             "fixing the clock needs libfaketime (Debian package faketime)");
    QList<QByteArray> candidates;
    for (int index = 0; index < 10; ++index) {
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        candidateFrame(index).save(&buffer, "JPG");
        candidates.append(jpeg);
    }
    QList<int> uploaded;
    const QList<ImageUpload> images = uploads();
    for (const ImageUpload &image : images.mid(2))
        uploaded.append(candidates.indexOf(image.payload));
    // The clock stands at 1797336020 s, the seed. For ten candidates its draws give the indexes
    // 1, 8, 1, 8, 7: the repeats upload nothing, so candidates 1, 8 and 7 go out in that order,
    // each the candidate's frame encoded anew at the writer's default quality.
    QCOMPARE(uploaded, QList<int>({1, 8, 7}));
}

void WholeRunTest::descriptionCarriesEveryRecord()
{
    QVERIFY(!peer.requests().isEmpty());
    const HttpPeer::Request submission = peer.requests().constLast();
    QCOMPARE(submission.target, QByteArray("/generator/prepare.php"));
    QCOMPARE(submission.headerCount("Content-Type"), 1);
    QCOMPARE(submission.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
    QCOMPARE(submission.header("Content-Length"), QByteArray::number(submission.body.size()));

    // The reports as the real mediainfo writes them (UTF-8, the Polish name included) but for the
    // folders of each file, the
    // peer's links in upload order, the first file's name and the MD5 of its bytes as they were
    // before its sheet went out.
    const QStringList links{QString::fromLatin1(linkOf(1)), QString::fromLatin1(linkOf(2)),
                            QString::fromLatin1(linkOf(3)), QString::fromLatin1(linkOf(4)),
                            QString::fromLatin1(linkOf(5))};
    QCOMPARE(submission.body,
             descriptionBody({QString::fromUtf8(firstReport), QString::fromUtf8(secondReport)},
                             links.mid(0, 2), QStringLiteral("first clip.mp4"), links.mid(2),
                             md5Hex(firstVideoBytes)));
}

void WholeRunTest::reportsNameTheFilesWithoutFolders()
{
    QVERIFY(!peer.requests().isEmpty());
    const QByteArray body = peer.requests().constLast().body;
    const QByteArray mi = body.mid(3, body.indexOf("&th=") - 3);
    const QString reports = QUrl::fromPercentEncoding(mi);

    const QRegularExpression completeName(QStringLiteral("^Complete name *: (.*)$"),
                                          QRegularExpression::MultilineOption);
    QStringList names;
    for (QRegularExpressionMatchIterator it = completeName.globalMatch(reports); it.hasNext();)
        names << it.next().captured(1);
    QCOMPARE(names,
             (QStringList{QStringLiteral("first clip.mp4"), QStringLiteral("żółć próba.mkv")}));
    // Not a folder of the home anywhere in what was sent.
    QVERIFY(!QUrl::fromPercentEncoding(body).contains(QStringLiteral("/jan/")));
}

QTEST_MAIN(WholeRunTest)
#include "tst_e2e_wholerun.moc"
