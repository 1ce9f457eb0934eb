// SPDX-License-Identifier: MIT
#include "submit/screenshotcandidates.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

class ScreenshotCandidatesTest : public QObject
{
    Q_OBJECT

private slots:
    void keepsEveryCandidate_data();
    void keepsEveryCandidate();
};

namespace {

// Distinct bytes per candidate, with empty frames among them, as a file with unreadable frames
// gives.
QList<QByteArray> candidateBytes(int count)
{
    QList<QByteArray> jpegs;
    for (int k = 0; k < count; ++k)
        jpegs.append(k % 4 == 3 ? QByteArray() : QByteArray(1000 + 37 * k, char('a' + k % 26)));
    return jpegs;
}

// Points the temporary folder elsewhere for the life of the object.
class TemporaryFolder
{
public:
    explicit TemporaryFolder(const QByteArray &path) : m_before(qgetenv("TMPDIR"))
    {
        qputenv("TMPDIR", path);
    }
    ~TemporaryFolder() { qputenv("TMPDIR", m_before); }

private:
    QByteArray m_before;
};

} // namespace

void ScreenshotCandidatesTest::keepsEveryCandidate_data()
{
    QTest::addColumn<bool>("fileUsable");
    QTest::newRow("in a temporary file") << true;
    QTest::newRow("in memory, where no temporary file can be made") << false;
}

void ScreenshotCandidatesTest::keepsEveryCandidate()
{
    QFETCH(bool, fileUsable);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // No file can be made inside a file.
    const QString notAFolder = folder.filePath(u"not-a-folder"_s);
    QFile plain(notAFolder);
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    const QString where = fileUsable ? folder.path() : notAFolder;
    const TemporaryFolder temporary(QFile::encodeName(where));
    QCOMPARE(QDir::tempPath(), where);

    // Appended file by file, five at a time, as a run does.
    const QList<QByteArray> jpegs = candidateBytes(20);
    ScreenshotCandidates candidates;
    for (qsizetype first = 0; first < jpegs.size(); first += 5)
        candidates.append(jpegs.mid(first, 5));

    QCOMPARE(candidates.size(), jpegs.size());
    // On disk: one file in the temporary folder, open in this process and maybe without a name,
    // holding every candidate; none where no file can be made.
    QList<QByteArray> written;
    const QDir descriptors(u"/proc/self/fd"_s);
    for (const QString &descriptor : descriptors.entryList(QDir::AllEntries | QDir::System)) {
        const QString path = descriptors.filePath(descriptor);
        if (QFile::symLinkTarget(path).startsWith(where + u'/')) {
            QFile file(path);
            if (file.open(QIODevice::ReadOnly))
                written.append(file.readAll());
        }
    }
    QCOMPARE(written, fileUsable ? QList<QByteArray>{jpegs.join()} : QList<QByteArray>());
    // Read in any order, and more than once.
    for (const qsizetype index :
         {qsizetype(17), qsizetype(0), qsizetype(3), qsizetype(17), qsizetype(19), qsizetype(8)})
        QCOMPARE(candidates.at(index), jpegs.at(index));
}

QTEST_GUILESS_MAIN(ScreenshotCandidatesTest)
#include "tst_screenshotcandidates.moc"
