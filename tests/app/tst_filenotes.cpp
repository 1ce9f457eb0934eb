// SPDX-License-Identifier: MIT
#include "app/filenotes.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

using namespace Qt::StringLiterals;

Q_DECLARE_METATYPE(SkipReason)

// What the run says about paths it could not use, and about sheets made without some frames.
class FileNotesTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void skipReasonOfPath();
    void nothingProcessedList_data();
    void nothingProcessedList();
    void missingFramesAreNamedByTheirTimes();
};

void FileNotesTest::skipReasonOfPath()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile video(dir.filePath(u"film.mkv"_s));
    QVERIFY(video.open(QIODevice::WriteOnly));
    QCOMPARE(video.write("\x1a\x45\xdf\xa3"), 4);
    video.close();
    QFile empty(dir.filePath(u"pusty.mkv"_s));
    QVERIFY(empty.open(QIODevice::WriteOnly));
    empty.close();
    QFile locked(dir.filePath(u"zablokowany.mkv"_s));
    QVERIFY(locked.open(QIODevice::WriteOnly));
    QCOMPARE(locked.write("\x1a\x45\xdf\xa3"), 4);
    locked.close();
    QVERIFY(locked.setPermissions(QFileDevice::WriteOwner));
    QVERIFY(QDir(dir.path()).mkdir(u"folder.mkv"_s));
    QVERIFY(QFile::link(dir.filePath(u"gone.mkv"_s), dir.filePath(u"dangling.mkv"_s)));
    QVERIFY(QFile::link(dir.filePath(u"folder.mkv"_s), dir.filePath(u"folderlink"_s)));
    QVERIFY(QFile::link(empty.fileName(), dir.filePath(u"emptylink"_s)));
    QCOMPARE(::mkfifo(QFile::encodeName(dir.filePath(u"fifo.mkv"_s)).constData(), 0600), 0);
    QVERIFY(QFile::link(dir.filePath(u"loop-b"_s), dir.filePath(u"loop-a"_s)));
    QVERIFY(QFile::link(dir.filePath(u"loop-a"_s), dir.filePath(u"loop-b"_s)));

    QCOMPARE(skipReasonOf(video.fileName()), std::nullopt);
    QCOMPARE(skipReasonOf(empty.fileName()), SkipReason::Empty);
    QCOMPARE(skipReasonOf(dir.filePath(u"emptylink"_s)), SkipReason::Empty);
    // Whoever may read every file (root) can read this one too.
    QCOMPARE(skipReasonOf(locked.fileName()), locked.open(QIODevice::ReadOnly)
                                                  ? std::nullopt
                                                  : std::optional(SkipReason::Unreadable));
    QCOMPARE(skipReasonOf(dir.filePath(u"gone.mkv"_s)), SkipReason::Missing);
    QCOMPARE(skipReasonOf(dir.filePath(u"dangling.mkv"_s)), SkipReason::Missing);
    QCOMPARE(skipReasonOf(dir.filePath(u"folder.mkv"_s)), SkipReason::Folder);
    QCOMPARE(skipReasonOf(dir.filePath(u"folderlink"_s)), SkipReason::Folder);
    QCOMPARE(skipReasonOf(dir.path() + u"/"_s), SkipReason::Folder);
    // Looked up without being opened: a pipe without a writer would hold the test here.
    QCOMPARE(skipReasonOf(dir.filePath(u"fifo.mkv"_s)), SkipReason::NotRegular);
    QCOMPARE(skipReasonOf(u"/dev/null"_s), SkipReason::NotRegular);
    QCOMPARE(skipReasonOf(dir.filePath(u"loop-a"_s)), SkipReason::LinkLoop);
}

namespace {

QList<SkippedPath> numberedPaths(int count)
{
    QList<SkippedPath> paths;
    for (int i = 1; i <= count; ++i)
        paths.append({u"f%1.mkv"_s.arg(i), SkipReason::Missing});
    return paths;
}

QString numberedLines(int from, int to)
{
    QStringList lines;
    for (int i = from; i <= to; ++i)
        lines.append(u"f%1.mkv (nie istnieje)"_s.arg(i));
    return lines.join(u'\n');
}

} // namespace

void FileNotesTest::nothingProcessedList_data()
{
    QTest::addColumn<QList<SkippedPath>>("skipped");
    QTest::addColumn<QString>("expected");

    QTest::newRow("each reason") << QList<SkippedPath>{{u"brak.mkv"_s, SkipReason::Missing},
                                                       {u"/home/ala/Filmy"_s, SkipReason::Folder},
                                                       {u"pusty.mkv"_s, SkipReason::Empty},
                                                       {u"cudzy.mkv"_s, SkipReason::Unreadable},
                                                       {u"notatki.txt"_s, SkipReason::NoFrames},
                                                       {u"/tmp/potok"_s, SkipReason::NotRegular},
                                                       {u"petla.mkv"_s, SkipReason::LinkLoop}}
                                 << u"brak.mkv (nie istnieje)\n/home/ala/Filmy (to jest folder)\n"
                                    "pusty.mkv (pusty plik)\ncudzy.mkv (brak dostepu do pliku)\n"
                                    "notatki.txt (nie mozna odczytac zadnej klatki)\n"
                                    "/tmp/potok (to nie jest zwykly plik)\n"
                                    "petla.mkv (dowiazanie symboliczne wskazuje samo na siebie)"_s;
    QTest::newRow("ten, all listed") << numberedPaths(10) << numberedLines(1, 10);
    // "... i 1 innych" would take as much room as the path itself.
    QTest::newRow("eleven, all listed") << numberedPaths(11) << numberedLines(1, 11);
    QTest::newRow("twelve: 2 inne")
        << numberedPaths(12) << numberedLines(1, 10) + u"\n... i 2 inne"_s;
    QTest::newRow("fifteen: 5 innych")
        << numberedPaths(15) << numberedLines(1, 10) + u"\n... i 5 innych"_s;
    QTest::newRow("twenty-two: 12 innych")
        << numberedPaths(22) << numberedLines(1, 10) + u"\n... i 12 innych"_s;
    QTest::newRow("thirty-two: 22 inne")
        << numberedPaths(32) << numberedLines(1, 10) + u"\n... i 22 inne"_s;
}

void FileNotesTest::nothingProcessedList()
{
    QFETCH(QList<SkippedPath>, skipped);
    QFETCH(QString, expected);
    QCOMPARE(::nothingProcessedList(skipped), expected);
}

void FileNotesTest::missingFramesAreNamedByTheirTimes()
{
    CapturedFrames captured;
    QPixmap frame(4, 3);
    frame.fill(Qt::gray);
    for (int n = 1; n <= frameCount; ++n)
        captured.frames.append(n == 2 || n >= 8 ? QPixmap() : frame);

    const QList<int> missing = missingFrames(captured);
    QCOMPARE(missing, (QList<int>{2, 8, 9}));
    // A 20-minute file: a frame every (1200 - 120) / 9 = 120 s.
    QCOMPARE(missingFramesLine(u"dir/film.mkv"_s, missing, 120),
             u"Sheet of dir/film.mkv made without 3 of 9 frames, at 240 (00:04:00), 960 "
             "(00:16:00), 1080 (00:18:00)"_s);
    QCOMPARE(missingFramesLine(u"a.mkv"_s, {1, 3}, 8.88889),
             u"Sheet of a.mkv made without 2 of 9 frames, at 8.88889 (00:00:09), 26.6667 "
             "(00:00:27)"_s);
}

QTEST_MAIN(FileNotesTest)
#include "tst_filenotes.moc"
