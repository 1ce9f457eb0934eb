// SPDX-License-Identifier: MIT
#include "probe/mediafacts.h"
#include "probe/tool.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <unistd.h>

// Checks the plain helpers behind the probe tools: reading a play time from ffmpeg's text,
// decoding raw output, guarding a path argument and fingerprinting a file. Qt runs each slot once
// per row of the table filled by the slot of the same name ending in "_data", and the row's
// columns are fetched by name. The fingerprint slots work on real files in one temporary folder,
// which lives as long as the test object, so each slot uses file names of its own there.
class MediaFactsTest : public QObject
{
    Q_OBJECT

private slots:
    void parseDuration_data();
    void parseDuration();
    void decodeToolOutput_data();
    void decodeToolOutput();
    void toolPathArgument_data();
    void toolPathArgument();
    void fingerprintOfSmallFile_data();
    void fingerprintOfSmallFile();
    void fingerprintCoversFirstTenMebibytes();
    void fingerprintOfUnopenableFileIsEmpty_data();
    void fingerprintOfUnopenableFileIsEmpty();

private:
    QTemporaryDir m_dir;
};

// Closes the file before the caller uses the returned path, so the bytes are on disk by then. An
// open failure or a short write aborts the whole run, because a partial file would show up later
// as a wrong fingerprint.
static QString writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

void MediaFactsTest::parseDuration_data()
{
    QTest::addColumn<QString>("probeText");
    QTest::addColumn<double>("seconds");

    // 3600 + 120 + 3.45 is 3723.45, but the result is a float, and the nearest float is
    // 3723.449951171875. QCOMPARE on doubles is too strict to let the plain 3723.45 pass.
    QTest::newRow("fraction") << "Duration: 01:02:03.45, start: 0.000000" << 3723.449951171875;
    QTest::newRow("no fraction") << "Duration: 00:02:00" << 120.0;
    QTest::newRow("zero fraction") << "Duration: 00:00:30.00" << 30.0;
    // Text without a readable time gives 0, not an error, so callers have to take 0 as "unknown".
    QTest::newRow("not available") << "Duration: N/A, bitrate: N/A" << 0.0;
    QTest::newRow("no duration") << "Input #0, matroska,webm, from 'a.mkv':" << 0.0;
    QTest::newRow("empty") << "" << 0.0;
    QTest::newRow("one-digit hours") << "Duration: 1:02:03.00" << 0.0;
    QTest::newRow("lower case") << "duration: 01:02:03" << 0.0;
    // The fraction is optional: a bare dot is ignored and the whole seconds before it still count.
    QTest::newRow("dot without digits") << "Duration: 00:00:05." << 5.0;
    // 75 minutes are simply multiplied out: 75 * 60 = 4500.
    QTest::newRow("minutes not range-checked") << "Duration: 00:75:00" << 4500.0;
    // 99 * 3600 + 99 * 60 + 99 = 362439. Floats this large lie 1/32 apart, so adding 0.99 and
    // rounding gives 362440; the expected value has to take the same float steps.
    QTest::newRow("largest") << "Duration: 99:99:99.99" << double(float(362439.0 + double(0.99f)));
    QTest::newRow("inside a log")
        << "ffmpeg version 5.1\nInput #0, avi\n  Duration: 00:01:40.50, start: 0.0\n"
        << 100.5;
    QTest::newRow("first of two") << "Duration: 00:00:10.00\nDuration: 00:00:20.00" << 10.0;
    // "0:00:01" has a one-digit hour and does not match, so the search goes on to the second time
    // instead of giving up.
    QTest::newRow("first full match counts") << "Duration: 0:00:01 Duration: 00:00:07.25" << 7.25;
    // Thirty digits would overflow any built-in integer, so the fraction has to be read as a
    // floating-point number.
    QTest::newRow("long fraction")
        << "Duration: 00:00:01.123456789012345678901234567890"
        << double(float(1.0 + double(0.123456789012345678901234567890f)));
}

void MediaFactsTest::parseDuration()
{
    QFETCH(QString, probeText);
    QFETCH(double, seconds);

    // The leading :: is needed because the slot of the same name hides the free function inside
    // this class.
    QCOMPARE(double(::parseDuration(probeText)), seconds);
}

void MediaFactsTest::decodeToolOutput_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");

    QTest::newRow("ascii kept as is") << QByteArray("a\r\n b\t\n") << QStringLiteral("a\r\n b\t\n");
    QTest::newRow("empty") << QByteArray() << QString();
    // The length is passed because a QByteArray built from a bare literal would end at the zero
    // byte, leaving nothing after it to cut off.
    QTest::newRow("cut at zero byte") << QByteArray("abc\0def", 7) << QStringLiteral("abc");
    QTest::newRow("zero byte first") << QByteArray("\0abc", 4) << QString();
    QTest::newRow("utf-8") << QByteArray("Tytu\xc5\x82: Za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87")
                           << QString::fromUtf8("Tytu\u0142: Za\u017c\u00f3\u0142\u0107");
    // E9 opens a three-byte UTF-8 sequence, so alone it is invalid and the text falls back to
    // Latin-1.
    QTest::newRow("lone e acute is latin-1") << QByteArray("\xe9") << QStringLiteral("\u00e9");
    QTest::newRow("latin-1 text") << QByteArray("caf\xe9 cr\xe8me")
                                  << QStringLiteral("caf\u00e9 cr\u00e8me");
    // One broken sequence switches the whole text to Latin-1: C5 becomes U+00C5, not a replacement
    // character.
    QTest::newRow("sequence cut off at the end")
        << QByteArray("ab\xc5") << QStringLiteral("ab\u00c5");
    QTest::newRow("invalid before zero, valid after")
        << QByteArray("\xe9\0\xc3\xa9", 4) << QStringLiteral("\u00e9");
    // Only the bytes before the zero decide the encoding. If FF counted too, C3 A9 would be read
    // as two Latin-1 characters instead of one.
    QTest::newRow("valid before zero, invalid after")
        << QByteArray("\xc3\xa9\0\xff", 4) << QStringLiteral("\u00e9");
    QTest::newRow("byte order mark kept")
        << QByteArray("\xef\xbb\xbfx") << QStringLiteral("\ufeffx");
}

void MediaFactsTest::decodeToolOutput()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);

    QCOMPARE(::decodeToolOutput(bytes), text);
}

void MediaFactsTest::toolPathArgument_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("argument");

    QTest::newRow("plain name") << "video.mkv"
                                << "video.mkv";
    QTest::newRow("relative with folder") << "films/a b.mkv"
                                          << "films/a b.mkv";
    QTest::newRow("absolute") << "/home/u/video.mkv"
                              << "/home/u/video.mkv";
    // An empty path stays empty; "./" would name the current folder.
    QTest::newRow("empty") << ""
                           << "";
    // A tool would take a leading dash for an option; "./" keeps the same file and hides the dash.
    QTest::newRow("option") << "-video.mkv"
                            << "./-video.mkv";
    QTest::newRow("long option") << "--LogFile=/tmp/x"
                                 << "./--LogFile=/tmp/x";
    // ffmpeg reads the text before a colon as a protocol name, which "./" prevents.
    QTest::newRow("protocol") << "concat:a.mkv|b.mkv"
                              << "./concat:a.mkv|b.mkv";
    QTest::newRow("colon before first slash") << "x:y/video.mkv"
                                              << "./x:y/video.mkv";
    // A slash before the colon already rules out a protocol, so nothing is added.
    QTest::newRow("colon after first slash") << "films/x:y.mkv"
                                             << "films/x:y.mkv";
    QTest::newRow("absolute with colon") << "/tmp/concat:a.mkv"
                                         << "/tmp/concat:a.mkv";
    QTest::newRow("absolute with dash") << "/tmp/-a.mkv"
                                        << "/tmp/-a.mkv";
    QTest::newRow("already guarded") << "./-a.mkv"
                                     << "./-a.mkv";
    QTest::newRow("dash inside folder") << "films/-a.mkv"
                                        << "films/-a.mkv";
}

void MediaFactsTest::toolPathArgument()
{
    QFETCH(QString, path);
    QFETCH(QString, argument);

    QCOMPARE(::toolPathArgument(path), argument);
}

void MediaFactsTest::fingerprintOfSmallFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("fingerprint");

    // The expected texts are the MD5 digests of the content in lower-case hex; an empty file has a
    // digest too, unlike one that cannot be opened.
    QTest::newRow("abc") << QByteArray("abc") << "900150983cd24fb0d6963f7d28e17f72";
    QTest::newRow("empty") << QByteArray() << "d41d8cd98f00b204e9800998ecf8427e";
}

void MediaFactsTest::fingerprintOfSmallFile()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, fingerprint);

    // Both rows reuse one file name; opening for writing truncates it, so no bytes of the earlier
    // row remain.
    QCOMPARE(fileFingerprint(writeFile(m_dir.filePath(QStringLiteral("small")), content)),
             fingerprint);
}

void MediaFactsTest::fingerprintCoversFirstTenMebibytes()
{
    // 10 * 1024 * 1024 bytes.
    const qsizetype limit = 10485760;
    QByteArray head(limit, '\0');
    // i * 7 alone repeats every 256 bytes. The i / 4096 term shifts each block by one, so byte 0
    // is 0 and byte 4096 is 1, and a skipped or swapped neighbouring block changes the digest.
    for (qsizetype i = 0; i < limit; ++i)
        head[i] = char((i * 7 + i / 4096) & 0xff);
    const QString expected =
        QString::fromLatin1(QCryptographicHash::hash(head, QCryptographicHash::Md5).toHex());
    // The first two files share the head but differ in the content and length of their tails,
    // which must not matter.
    const QString first = writeFile(m_dir.filePath(QStringLiteral("big1")), head + "tail one");
    const QString second =
        writeFile(m_dir.filePath(QStringLiteral("big2")), head + QByteArray(5000, 'x'));
    QByteArray changedHead = head;
    // Flips the very last byte that counts, from F8 to 07, to catch a read that stops even one
    // byte short.
    changedHead[limit - 1] = char(~changedHead[limit - 1]);
    const QString third = writeFile(m_dir.filePath(QStringLiteral("big3")), changedHead + "tail");

    QCOMPARE(fileFingerprint(first), expected);
    QCOMPARE(fileFingerprint(second), expected);
    QVERIFY(fileFingerprint(third) != expected);
}

void MediaFactsTest::fingerprintOfUnopenableFileIsEmpty_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("makeUnreadable");

    QTest::newRow("missing") << m_dir.filePath(QStringLiteral("missing.mkv")) << false;
    QTest::newRow("folder") << m_dir.path() << false;
    QTest::newRow("unreadable") << m_dir.filePath(QStringLiteral("locked.mkv")) << true;
}

void MediaFactsTest::fingerprintOfUnopenableFileIsEmpty()
{
    QFETCH(QString, path);
    QFETCH(bool, makeUnreadable);
    if (makeUnreadable) {
        writeFile(path, "secret");
        // Permissions are dropped only after writing, as the file could not be opened for writing
        // otherwise.
        QFile::setPermissions(path, QFileDevice::Permissions());
        // Root may read a file whatever its mode, so the row is skipped there; the other rows
        // still run.
        if (::access(qPrintable(path), R_OK) == 0)
            QSKIP("the file permissions do not bind this user");
    }

    const QString fingerprint = fileFingerprint(path);

    QVERIFY(fingerprint.isEmpty());
}

QTEST_GUILESS_MAIN(MediaFactsTest)
#include "tst_mediafacts.moc"
