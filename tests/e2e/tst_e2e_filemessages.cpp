// SPDX-License-Identifier: MIT
#include "harness.h"
#include "support/httppeer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <sys/stat.h>

using namespace e2e;

// What the run tells about the files it was given: each box names its file, a run that could
// process none of them says why of each and fails, and a sheet with blank cells is not a success.
class FileMessagesTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void unusableFilesAreNamedAndFailTheRun();
    void pathsLeftOutGetNoTool_data();
    void pathsLeftOutGetNoTool();
    void truncatedVideoIsSentAsAPartialSheet();
    void splitterInAFileNameKeepsOneFile();
    void cancellingTheFileDialogExitsWithOne();

private:
    Workspace videos;
    QString goodVideo = videos.path(QStringLiteral("good.mkv"));
    QString folder = videos.path(QStringLiteral("Filmy-folder"));
    QString emptyVideo = videos.path(QStringLiteral("pusty.mkv"));
    // A pipe that nothing ever writes to: opening it to read waits for ever.
    QString pipe = videos.path(QStringLiteral("potok.mkv"));
    QString linkLoop = videos.path(QStringLiteral("petla.mkv"));
};

namespace {

const QString blad = QStringLiteral("Blad");
const QString nothingProcessed =
    QStringLiteral("Nie udalo sie przetworzyc zadnego z podanych plikow.");

// Tools that append each call's arguments to calls.txt before running the real one.
void addCallLoggingTools(Workspace &tools)
{
    const QString log = QStringLiteral("printf '%s\\n' \"$*\" >> \"$WORK/calls.txt\"");
    tools.addWrappedTool(QStringLiteral("mediainfo"), log);
    tools.addWrappedTool(QStringLiteral("ffmpeg"), log);
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

void FileMessagesTest::initTestCase()
{
    QVERIFY(videos.isValid());
    QVERIFY(makeVideo(goodVideo, 20, QSize(320, 240)));
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(writeFile(emptyVideo, {}));
    QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    QVERIFY(QFile::link(linkLoop, linkLoop));
}

// Two text files have no frame: each gets the usual box with its own name, and the run ends with
// a box that lists them and the mistyped path between them, and with exit code 2.
void FileMessagesTest::unusableFilesAreNamedAndFailTheRun()
{
    Workspace tools;
    tools.addRealTool(QStringLiteral("mediainfo"));
    tools.addRealTool(QStringLiteral("ffmpeg"));
    tools.addBrowser();
    HttpPeer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost, servicePort()));
    const QString notes = tools.path(QStringLiteral("notatki.txt"));
    const QString list = tools.path(QStringLiteral("lista.txt"));
    const QString mistyped = tools.path(QStringLiteral("flim.mkv"));
    QVERIFY(writeFile(notes, "Kupic mleko.\n"));
    QVERIFY(writeFile(list, "1. Film\n2. Serial\n"));

    Opisgen opisgen(tools, {notes, mistyped, list});
    QString box;
    for (const QString &file : {notes, list}) {
        box = waitForNextWindow(blad, box);
        QVERIFY(!box.isEmpty());
        const BoxTexts report = boxTexts(box);
        QCOMPARE(report.text, QStringLiteral("Nie mozna utworzyc miniaturek!"));
        QCOMPARE(report.informativeText, file);
        QVERIFY(pressKeys(box, {QStringLiteral("Return")}));
    }
    box = waitForNextWindow(blad, box);
    QVERIFY(!box.isEmpty());
    const BoxTexts summary = boxTexts(box);
    QCOMPARE(summary.text, nothingProcessed);
    QCOMPARE(summary.informativeText,
             QStringLiteral("%1 (nie mozna odczytac zadnej klatki)\n%2 (nie istnieje)\n"
                            "%3 (nie mozna odczytac zadnej klatki)")
                 .arg(notes, mistyped, list));
    QVERIFY(pressKeys(box, {QStringLiteral("Return")}));
    QVERIFY2(opisgen.waitForFinished(), qPrintable(opisgen.stderrLines().join(QLatin1Char('\n'))));

    QVERIFY(opisgen.exitedNormally());
    QCOMPARE(opisgen.exitCode(), 2);
    QVERIFY(opisgen.stderrLines().contains(
        QStringLiteral("Skipped %1: it does not exist").arg(mistyped)));
    QCOMPARE(peer.requests().size(), 0);
    QVERIFY(!QFile::exists(tools.path(QStringLiteral("browser.txt"))));
}

void FileMessagesTest::pathsLeftOutGetNoTool_data()
{
    QTest::addColumn<QString>("leftOut");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("debugReason");
    QTest::addColumn<bool>("leftOutFirst");
    QTest::addColumn<bool>("withVideo");
    const struct
    {
        const char *name;
        QString path;
        QString reason;
        QString debugReason;
    } kinds[] = {
        {"folder", folder, QStringLiteral("to jest folder"), QStringLiteral("it is a folder")},
        {"empty file", emptyVideo, QStringLiteral("pusty plik"), QStringLiteral("it is empty")},
        {"missing path", videos.path(QStringLiteral("brak.mkv")), QStringLiteral("nie istnieje"),
         QStringLiteral("it does not exist")},
        {"pipe", pipe, QStringLiteral("to nie jest zwykly plik"),
         QStringLiteral("it is not a regular file")},
        {"link to itself", linkLoop,
         QStringLiteral("dowiazanie symboliczne wskazuje samo na siebie"),
         QStringLiteral("its symbolic links form a loop")},
    };
    for (const auto &kind : kinds) {
        QTest::addRow("only the %s", kind.name)
            << kind.path << kind.reason << kind.debugReason << true << false;
        QTest::addRow("the %s, then a video", kind.name)
            << kind.path << kind.reason << kind.debugReason << true << true;
        // It comes up while the video's sheet uploads, when the next file's tools start early.
        QTest::addRow("a video, then the %s", kind.name)
            << kind.path << kind.reason << kind.debugReason << false << true;
    }
}

// A path of which nothing can be made is left out before any tool runs on it. Alone, it gets the
// box of a run that processed nothing and exit code 2; beside a video the page is prepared without
// it, a box then names it with its reason, and the run ends with exit code 3.
void FileMessagesTest::pathsLeftOutGetNoTool()
{
    QFETCH(QString, leftOut);
    QFETCH(QString, reason);
    QFETCH(QString, debugReason);
    QFETCH(bool, leftOutFirst);
    QFETCH(bool, withVideo);
    Workspace tools;
    addCallLoggingTools(tools);
    tools.addBrowser();
    HttpPeer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost, servicePort()));
    peer.setResponder(HttpPeer::numberedLinks());

    QStringList arguments{leftOut};
    if (withVideo)
        leftOutFirst ? arguments.append(goodVideo) : arguments.prepend(goodVideo);
    Opisgen opisgen(tools, arguments);
    if (withVideo)
        QVERIFY(waitForFile(tools.path(QStringLiteral("browser.txt")), runTimeoutMs));
    const QString box = waitForWindow(blad, runTimeoutMs);
    QVERIFY(!box.isEmpty());
    const BoxTexts summary = boxTexts(box);
    QCOMPARE(summary.text, withVideo
                               ? QStringLiteral("Strona zostala przygotowana bez tych plikow:")
                               : nothingProcessed);
    QCOMPARE(summary.informativeText, QStringLiteral("%1 (%2)").arg(leftOut, reason));
    QVERIFY(pressKeys(box, {QStringLiteral("Return")}));
    QVERIFY2(opisgen.waitForFinished(), qPrintable(opisgen.stderrLines().join(QLatin1Char('\n'))));

    QVERIFY(opisgen.exitedNormally());
    QCOMPARE(opisgen.exitCode(), withVideo ? 3 : 2);
    QVERIFY2(
        opisgen.stderrLines().contains(QStringLiteral("Skipped %1: %2").arg(leftOut, debugReason)),
        qPrintable(opisgen.stderrLines().join(QLatin1Char('\n'))));
    const QString calls = QString::fromUtf8(readFile(tools.path(QStringLiteral("calls.txt"))));
    QVERIFY2(!calls.contains(QFileInfo(leftOut).fileName()), qPrintable(calls));
    // The video's own mediainfo, duration probe and nine grabs.
    QCOMPARE(calls.count(QLatin1Char('\n')), withVideo ? 11 : 0);
    QCOMPARE(peer.requests().size(), withVideo ? 5 : 0);
}

// The first half of a video: its header still gives the full play time, so the grabs past the cut
// find nothing. The sheet goes out with blank cells, the page is prepared and shown, and the run
// ends with exit code 3 and a debug line naming the missing frames' times.
void FileMessagesTest::truncatedVideoIsSentAsAPartialSheet()
{
    Workspace tools;
    tools.addRealTool(QStringLiteral("mediainfo"));
    tools.addLoggingFfmpeg();
    tools.addBrowser();
    HttpPeer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost, servicePort()));
    peer.setResponder(HttpPeer::numberedLinks());
    const QString truncated = tools.path(QStringLiteral("polowa.mkv"));
    const QByteArray whole = readFile(goodVideo);
    QVERIFY(writeFile(truncated, whole.first(whole.size() / 2)));

    Opisgen opisgen(tools, {truncated});
    QVERIFY2(opisgen.waitForFinished(), qPrintable(opisgen.stderrLines().join(QLatin1Char('\n'))));

    QVERIFY(opisgen.exitedNormally());
    QCOMPARE(opisgen.exitCode(), 3);
    // The frames missing are those the real ffmpeg cannot grab at the seeks opisgen used; a 20 s
    // file has one every 2 s, shown rounded to the second on its cell.
    const QList<QPair<QString, QString>> grabs = tools.grabs();
    QCOMPARE(grabs.size(), 9);
    QStringList missing;
    for (const auto &[seek, path] : grabs) {
        if (grabFrame(seek, truncated).isNull())
            missing.append(QStringLiteral("%1 (00:00:%2)").arg(seek, seek.rightJustified(2, u'0')));
    }
    QVERIFY2(missing.size() > 0 && missing.size() < 9, qPrintable(missing.join(u',')));
    QVERIFY2(opisgen.stderrLines().contains(
                 QStringLiteral("Sheet of %1 made without %2 of 9 frames, at %3")
                     .arg(truncated)
                     .arg(missing.size())
                     .arg(missing.join(QStringLiteral(", ")))),
             qPrintable(opisgen.stderrLines().join(QLatin1Char('\n'))));
    // Sent as ever: the sheet, three screenshots and the description; then the page was opened.
    const QList<ImageUpload> uploads = imageUploads(peer.requests());
    QCOMPARE(uploads.size(), 4);
    QCOMPARE(uploads.first().uploadName, QByteArray("thumbs.png"));
    QCOMPARE(peer.requests().constLast().target, QByteArray("/generator/prepare.php"));
    QVERIFY(waitForFile(tools.path(QStringLiteral("browser.txt"))));
}

// The text that separates the reports on the page, in a file's name (and so in its report's
// "Complete name" line), goes out with a zero-width space before its closing brace: the page shows
// one file, named as it is.
void FileMessagesTest::splitterInAFileNameKeepsOneFile()
{
    const QString named = videos.path(QStringLiteral("a{splitter}b.mkv"));
    QVERIFY(QFile::exists(named) || QFile::copy(goodVideo, named));
    Workspace tools;
    tools.addRealTool(QStringLiteral("mediainfo"));
    tools.addRealTool(QStringLiteral("ffmpeg"));
    tools.addBrowser();
    HttpPeer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost, servicePort()));
    peer.setResponder(HttpPeer::numberedLinks());

    Opisgen opisgen(tools, {named});
    QVERIFY2(opisgen.waitForFinished(), qPrintable(opisgen.stderrLines().join(QLatin1Char('\n'))));

    QVERIFY(opisgen.exitedNormally());
    QCOMPARE(opisgen.exitCode(), 0);
    QCOMPARE(peer.requests().size(), 5);
    const QByteArray body = peer.requests().constLast().body;
    QVERIFY2(body.contains("&fn=a%7Bsplitter%E2%80%8B%7Db.mkv&"), body.constData());
    QVERIFY2(body.contains("a%7Bsplitter%E2%80%8B%7Db.mkv%0A"), body.constData());
    QVERIFY2(!body.contains("%7Bsplitter%7D"), body.constData());
}

// Leaving the dialog without a choice is the user's cancel, as Cancel during a run.
void FileMessagesTest::cancellingTheFileDialogExitsWithOne()
{
    Workspace tools;
    addCallLoggingTools(tools);
    HttpPeer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost, servicePort()));

    Opisgen opisgen(tools, {});
    const QString dialog = waitForWindow(QStringLiteral("Wybierz pliki"));
    QVERIFY(!dialog.isEmpty());
    QVERIFY(pressKeys(dialog, {QStringLiteral("Escape")}));
    QVERIFY2(opisgen.waitForFinished(), qPrintable(opisgen.stderrLines().join(QLatin1Char('\n'))));

    QVERIFY(opisgen.exitedNormally());
    QCOMPARE(opisgen.exitCode(), 1);
    QVERIFY(!QFile::exists(tools.path(QStringLiteral("calls.txt"))));
    QCOMPARE(peer.requests().size(), 0);
}

QTEST_MAIN(FileMessagesTest)
#include "tst_e2e_filemessages.moc"
