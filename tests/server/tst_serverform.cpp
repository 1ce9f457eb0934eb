// SPDX-License-Identifier: MIT
#include "server/descriptionform.h"
#include "server/imagecheck.h"
#include "server/serveroptions.h"
#include "serverfixture.h"

#include <QCommandLineParser>
#include <QTest>

// Checks the server's helpers for forms, ids, lists, images and command-line options by calling
// them directly, with no server running. Most checks come in pairs: a _data slot fills a table,
// and Qt Test then runs the slot of the same name once per row, which fetches the columns by name
// and compares the result. Two checks, the worked form example and the image name check, build
// their input themselves. The slots share no members, so neither their order nor a failed row
// affects the others.
class ServerFormTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void decodeForm_data();
    void decodeForm();
    void toolsWorkedExampleDecodes();
    void isValidId_data();
    void isValidId();
    void splitEntries_data();
    void splitEntries();
    void checkImage_data();
    void checkImage();
    void imageNameComesFromContent();
    void isValidImageName_data();
    void isValidImageName();
    void options_data();
    void options();
};

using Pairs = QHash<QString, QString>;

void ServerFormTest::decodeForm_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<Pairs>("pairs");
    QTest::newRow("empty") << QByteArray() << Pairs();
    // A plus becomes a space while %2B stays a plus, so x%20y+z%2B%26%3D gives "x y z+&=". The
    // body has to be split at its real & and = before the escapes are decoded, or this value would
    // be cut at its own &.
    QTest::newRow("percent and plus")
        << QByteArray("a=x%20y+z%2B%26%3D") << Pairs{{"a", "x y z+&="}};
    // The escapes stand for bytes, not characters: C5 and BC together make one letter, so UTF-8 is
    // decoded only after the percent signs are gone.
    QTest::newRow("UTF-8") << QByteArray("fn=%C5%BC.avi")
                           << Pairs{{"fn", QString::fromUtf8("\xc5\xbc.avi")}};
    QTest::newRow("CR LF kept") << QByteArray("mi=a%0D%0Ab") << Pairs{{"mi", "a\r\nb"}};
    // A key with nothing after its equals sign and a key with no equals sign at all both give an
    // entry with an empty value.
    QTest::newRow("empty values") << QByteArray("a=&b=&c")
                                  << Pairs{{"a", ""}, {"b", ""}, {"c", ""}};
    // A plain insert into the hash would keep the last value, 2; the first one has to win.
    QTest::newRow("first of a repeated key") << QByteArray("id=1&id=2") << Pairs{{"id", "1"}};
    // Empty pieces between separators add nothing, not even an entry under an empty key.
    QTest::newRow("stray separators") << QByteArray("&&a=1&") << Pairs{{"a", "1"}};
    // Only the first equals sign divides key from value.
    QTest::newRow("equals in value") << QByteArray("a=b=c") << Pairs{{"a", "b=c"}};
    // Neither %zz nor the cut-off %4 is an escape, so both pass through unchanged instead of being
    // dropped or failing the form.
    QTest::newRow("broken escape kept") << QByteArray("a=%zz%4") << Pairs{{"a", "%zz%4"}};
}

void ServerFormTest::decodeForm()
{
    QFETCH(QByteArray, body);
    QFETCH(Pairs, pairs);
    // The leading :: is needed because inside the class the plain name finds the test slot, not
    // the function under test. The other slots named after their function do the same.
    QCOMPARE(::decodeForm(body), pairs);
}

void ServerFormTest::toolsWorkedExampleDecodes()
{
    // The sc field decodes to "S1;;S3;", three places of which the second is empty. The form must
    // hand over such gaps as they are; dropping them is left to splitEntries().
    const QByteArray body = "mi=A%3A%201%7Bsplitter%7DB&th=L1%3BL2&fn=x%20y.avi&sc=S1%3B%3BS3%3B"
                            "&id=00112233445566778899aabbccddeeff";
    const std::optional<Description> description = descriptionFromForm(body);
    QVERIFY(description);
    QCOMPARE(*description, (Description{"00112233445566778899aabbccddeeff", "A: 1{splitter}B",
                                        "L1;L2", "x y.avi", "S1;;S3;"}));
    // The first form has all five keys but an empty id, the second has only one of the keys. Both
    // must give no description at all rather than one partly filled.
    QVERIFY(!descriptionFromForm("mi=A&th=&fn=&sc=&id="));
    QVERIFY(!descriptionFromForm("mi=A"));
}

void ServerFormTest::isValidId_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("valid");
    // The accepted form is 32 lower-case hexadecimal digits; the rows below break it in one way or
    // another.
    QTest::newRow("fingerprint") << "00112233445566778899aabbccddeeff" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("uppercase") << "00112233445566778899AABBCCDDEEFF" << false;
    QTest::newRow("31 digits") << "00112233445566778899aabbccddeef" << false;
    QTest::newRow("33 digits") << "00112233445566778899aabbccddeeff0" << false;
    QTest::newRow("not hex") << "00112233445566778899aabbccddeefg" << false;
    // In many regular expression dialects $ also matches before a final line break, so this row
    // fails a pattern that is not anchored at the very end.
    QTest::newRow("trailing line break") << "00112233445566778899aabbccddeeff\n" << false;
    QTest::newRow("SQL") << "' OR '1'='1' -- 00112233445566778" << false;
    // This path is exactly 32 characters long (8 times "../" and 8 more), so a check of the length
    // alone would let it through.
    QTest::newRow("path") << "../../../../../../../../etc/pass" << false;
}

void ServerFormTest::isValidId()
{
    QFETCH(QString, id);
    QFETCH(bool, valid);
    QCOMPARE(::isValidId(id), valid);
}

void ServerFormTest::splitEntries_data()
{
    QTest::addColumn<QString>("joined");
    QTest::addColumn<QString>("separator");
    QTest::addColumn<bool>("skipEmpty");
    QTest::addColumn<QStringList>("entries");
    // Splitting gives S1, an empty entry, S3 and another empty entry after the last separator;
    // with skipEmpty only two remain.
    QTest::newRow("screenshots") << "S1;;S3;"
                                 << ";" << true << QStringList{"S1", "S3"};
    QTest::newRow("failed first sheet") << ";L2"
                                        << ";" << true << QStringList{"L2"};
    QTest::newRow("nothing") << ""
                             << ";" << true << QStringList();
    QTest::newRow("only separators") << ";;;"
                                     << ";" << true << QStringList();
    // With skipEmpty off the empty middle entry stays, so C keeps its place as the third.
    QTest::newRow("reports") << "A{splitter}{splitter}C"
                             << "{splitter}" << false << QStringList{"A", "", "C"};
    // An empty text means no entries even when empty ones are kept. QString::split() alone would
    // return a list with one empty string here.
    QTest::newRow("no reports") << ""
                                << "{splitter}" << false << QStringList();
}

void ServerFormTest::splitEntries()
{
    QFETCH(QString, joined);
    QFETCH(QString, separator);
    QFETCH(bool, skipEmpty);
    QFETCH(QStringList, entries);
    QCOMPARE(::splitEntries(joined, separator, skipEmpty), entries);
}

void ServerFormTest::checkImage_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("format");
    const QByteArray png = encodeImage(samplePicture(32, 24), "PNG");
    const QByteArray jpeg = encodeImage(samplePicture(32, 24), "JPEG");
    QTest::newRow("PNG") << png << int(ImageFormat::Png);
    QTest::newRow("JPEG") << jpeg << int(ImageFormat::Jpeg);
    QTest::newRow("PNG with boundary-like bytes")
        << pngWithDelimiterLikeBytes() << int(ImageFormat::Png);
    // A BMP is a well-formed picture too, but only PNG and JPEG have a format of their own here.
    QTest::newRow("BMP") << encodeImage(samplePicture(8, 8), "BMP") << int(ImageFormat::Invalid);
    QTest::newRow("HTML") << QByteArray("<html><script>alert(1)</script></html>")
                          << int(ImageFormat::Invalid);
    QTest::newRow("empty") << QByteArray() << int(ImageFormat::Invalid);
    // The first 8 bytes are the whole PNG signature, so recognising the signature is not enough.
    QTest::newRow("PNG signature only") << png.first(8) << int(ImageFormat::Invalid);
    QTest::newRow("PNG cut in half") << png.first(png.size() / 2) << int(ImageFormat::Invalid);
    // 33 bytes are the signature (8) and the complete header chunk (25), so type and dimensions
    // read correctly and only the picture data is broken. A check that stopped at the header would
    // accept this.
    QTest::newRow("PNG header, garbage after")
        << png.first(33) + QByteArray(200, 'x') << int(ImageFormat::Invalid);
}

void ServerFormTest::checkImage()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, format);
    QCOMPARE(int(::checkImage(bytes)), format);
}

void ServerFormTest::imageNameComesFromContent()
{
    const QByteArray png = encodeImage(samplePicture(32, 24), "PNG");
    // One pixel column wider than the first picture, so the content differs and the name has to
    // differ as well.
    const QByteArray other = encodeImage(samplePicture(33, 24), "PNG");
    const QString name = imageName(png, ImageFormat::Png);
    QCOMPARE(name, imageName(png, ImageFormat::Png));
    QVERIFY(name != imageName(other, ImageFormat::Png));
    QVERIFY(name.endsWith(QStringLiteral(".png")));
    QVERIFY(::isValidImageName(name));
    // The extension follows the format passed in, not the bytes: the same PNG data is named .jpg
    // here.
    QVERIFY(imageName(png, ImageFormat::Jpeg).endsWith(QStringLiteral(".jpg")));
    QCOMPARE(imageContentType(name), QByteArray("image/png"));
    QCOMPARE(imageContentType(imageName(png, ImageFormat::Jpeg)), QByteArray("image/jpeg"));
}

void ServerFormTest::isValidImageName_data()
{
    // A name is 64 lower-case hash characters and .png or .jpg. Most rows below change one part of
    // that.
    const QString hash = QString(64, u'a');
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("valid");
    QTest::newRow("png") << hash + ".png" << true;
    QTest::newRow("jpg") << hash + ".jpg" << true;
    // The end of this name is valid, so the check has to match from the first character.
    QTest::newRow("parent folder") << "../" + hash + ".png" << false;
    QTest::newRow("dot dot") << ".." << false;
    QTest::newRow("absolute") << "/etc/passwd" << false;
    QTest::newRow("database") << "descriptions.sqlite" << false;
    QTest::newRow("uppercase") << QString(64, u'A') + ".png" << false;
    QTest::newRow("other extension") << hash + ".gif" << false;
    QTest::newRow("short hash") << QString(63, u'a') + ".png" << false;
    // A C file function would stop at the NUL and see a valid name, so the check must cover the
    // whole string length.
    QTest::newRow("NUL") << hash + ".png" + QChar(0) << false;
}

void ServerFormTest::isValidImageName()
{
    QFETCH(QString, name);
    QFETCH(bool, valid);
    QCOMPARE(::isValidImageName(name), valid);
}

void ServerFormTest::options_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("usable");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("port");
    QTest::addColumn<qlonglong>("maxBody");
    QTest::addColumn<QString>("baseUrl");
    // Without arguments the server listens on the loopback address only, takes bodies up to 32 MiB
    // (33554432 bytes) and builds its public address from the listening address and port.
    QTest::newRow("defaults") << QStringList() << true << "127.0.0.1" << 8765 << qlonglong(33554432)
                              << "http://127.0.0.1:8765";
    // A given public URL replaces the one built from address and port, and loses its final slash
    // so that paths can be appended.
    QTest::newRow("all given") << QStringList{"--address",    "0.0.0.0",
                                              "--port",       "9000",
                                              "--data-dir",   "/tmp/d",
                                              "--max-body",   "1000",
                                              "--public-url", "http://media.lan:9000/"}
                               << true << "0.0.0.0" << 9000 << qlonglong(1000)
                               << "http://media.lan:9000";
    // An IPv6 address needs brackets in a URL, or its colons would run into the port.
    QTest::newRow("IPv6") << QStringList{"--address", "::1"} << true << "::1" << 8765
                          << qlonglong(33554432) << "http://[::1]:8765";
    QTest::newRow("public URL with path")
        << QStringList{"--public-url", "https://h.example/obrazy"} << true << "127.0.0.1" << 8765
        << qlonglong(33554432) << "https://h.example/obrazy";
    // 65536 is one more than a 16-bit port can hold. In this and the other refused rows the last
    // four columns are only fillers, since options() returns before comparing them.
    QTest::newRow("port too big") << QStringList{"--port", "65536"} << false << "" << 0
                                  << qlonglong(0) << "";
    QTest::newRow("port not a number")
        << QStringList{"--port", "http"} << false << "" << 0 << qlonglong(0) << "";
    QTest::newRow("zero body") << QStringList{"--max-body", "0"} << false << "" << 0 << qlonglong(0)
                               << "";
    QTest::newRow("public URL not http")
        << QStringList{"--public-url", "ftp://h/"} << false << "" << 0 << qlonglong(0) << "";
    QTest::newRow("public URL with query") << QStringList{"--public-url", "http://h/?a=1&b=2"}
                                           << false << "" << 0 << qlonglong(0) << "";
    QTest::newRow("public URL with quote")
        << QStringList{"--public-url", "http://h/a'b"} << false << "" << 0 << qlonglong(0) << "";
}

void ServerFormTest::options()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, usable);
    QCommandLineParser parser;
    addServerOptions(parser);
    // parse() reports a bad command line through its result, where process() would end the
    // program. The first entry is the program name, which the parser skips.
    QVERIFY(parser.parse(QStringList{"opisgen-server"} + arguments));
    QString error;
    const std::optional<ServerOptions> options = readServerOptions(parser, &error);
    // Unusable values surface here, not in parse(), which knows only the option names; the reader
    // must then also explain itself in the error text.
    QCOMPARE(bool(options), usable);
    if (!usable) {
        QVERIFY(!error.isEmpty());
        return;
    }
    QFETCH(QString, address);
    QFETCH(int, port);
    QFETCH(qlonglong, maxBody);
    QFETCH(QString, baseUrl);
    QCOMPARE(options->address, address);
    QCOMPARE(int(options->port), port);
    QCOMPARE(options->maxBody, maxBody);
    // The table has no column for the data folder; the rule is just that it is never empty, with
    // or without --data-dir.
    QVERIFY(!options->dataDir.isEmpty());
    QCOMPARE(publicBaseUrl(*options, options->port), baseUrl);
}

// A core application is enough, so no display is needed. The moc output has to be included below
// because the Q_OBJECT class lives in a source file.
QTEST_GUILESS_MAIN(ServerFormTest)
#include "tst_serverform.moc"
