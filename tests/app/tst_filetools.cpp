// SPDX-License-Identifier: MIT
#include "app/filetools.h"
#include "support/standintool.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <csignal>

using namespace Qt::StringLiterals;

// Which tools a file's turn uses: those started ahead for it, or new ones when none were, or when
// those started ahead were for another file; those are discarded, their runs ended.
class FileToolsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void toolsFor_data();
    void toolsFor();

private:
    // The pids of the runs started for that file so far, in start order.
    QStringList startsFor(const QString &name) const;

    QTemporaryDir tools;
    QByteArray originalPath;
};

void FileToolsTest::initTestCase()
{
    QVERIFY(tools.isValid());
    // Each run notes its pid under the file's name, then lasts until it is ended.
    const QString lines = u"for last; do :; done\n"
                          "echo $$ >> %1/\"$(basename \"$last\").starts\"\n"
                          "exec sleep 300\n"_s.arg(shellQuoted(tools.path()));
    QVERIFY(writeStandInTool(tools.filePath(u"mediainfo"_s), lines));
    QVERIFY(writeStandInTool(tools.filePath(u"ffmpeg"_s), lines));
    originalPath = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(tools.path()) + ':' + originalPath);
}

void FileToolsTest::cleanupTestCase()
{
    qputenv("PATH", originalPath);
}

QStringList FileToolsTest::startsFor(const QString &name) const
{
    QFile file(tools.filePath(name + u".starts"_s));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

void FileToolsTest::toolsFor_data()
{
    QTest::addColumn<QString>("aheadFor");
    QTest::addColumn<QString>("turnOf");
    QTest::newRow("nothing ahead") << QString() << u"b.mkv"_s;
    QTest::newRow("ahead for this file") << u"a.mkv"_s << u"a.mkv"_s;
    QTest::newRow("ahead for another file") << u"a.mkv"_s << u"b.mkv"_s;
}

void FileToolsTest::toolsFor()
{
    QFETCH(QString, aheadFor);
    QFETCH(QString, turnOf);
    for (const QString &name : {u"a.mkv"_s, u"b.mkv"_s})
        QFile::remove(tools.filePath(name + u".starts"_s));
    const auto pathOf = [&](const QString &name) {
        return QDir::temp().filePath(name);
    };

    std::unique_ptr<FileTools> ahead;
    if (!aheadFor.isEmpty()) {
        ahead = std::make_unique<FileTools>(pathOf(aheadFor));
        // The report runs; the probe waits for it.
        QVERIFY(QTest::qWaitFor([&] { return startsFor(aheadFor).size() == 1; }, 60000));
    }
    const FileTools *aheadTools = ahead.get();
    const QStringList aheadRuns = aheadFor.isEmpty() ? QStringList() : startsFor(aheadFor);

    const std::unique_ptr<FileTools> turn = ::toolsFor(pathOf(turnOf), std::move(ahead));

    QCOMPARE(turn->path(), pathOf(turnOf));
    QCOMPARE(turn.get() == aheadTools, aheadFor == turnOf);
    if (aheadFor == turnOf)
        return;
    QVERIFY(QTest::qWaitFor([&] { return startsFor(turnOf).size() == 1; }, 60000));
    // What was started ahead for another file ended with its discarding.
    for (const QString &pid : aheadRuns)
        QVERIFY2(::kill(pid.toInt(), 0) == -1 && errno == ESRCH, qPrintable(pid));
}

QTEST_GUILESS_MAIN(FileToolsTest)
#include "tst_filetools.moc"
