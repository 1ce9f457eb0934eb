// SPDX-License-Identifier: MIT
#include "server/descriptions/descriptionform.h"
#include "server/descriptions/descriptionformreader.h"
#include "server/images/imagecheck.h"
#include "server/serverlimits.h"
#include "server/serveroptions.h"
#include "serverfixture.h"

#include <QCommandLineParser>
#include <QTest>

// Exercises the reading and checking of input: description forms, ids, entry lists, image names
// and command line options. Qt Test calls a slot ending in _data to fill a table, then runs the
// slot of the same name once for each row, where QFETCH copies the cells into locals; the column
// types and the QFETCH types therefore have to agree. Form bodies go through a
// DescriptionFormReader, fed first and then finished, or through descriptionFromForm in one call.
// Readers, parsers and results are locals, so nothing carries over from one row to the next.
class ServerFormTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void readForm_data();
    void readForm();
    void overCapOrBadIdIsRefused_data();
    void overCapOrBadIdIsRefused();
    void toolsWorkedExampleDecodes();
    void isValidId_data();
    void isValidId();
    void splitEntries_data();
    void splitEntries();
    void imageNameComesFromContent();
    void isValidImageName_data();
    void isValidImageName();
    void options_data();
    void options();
};

namespace {

// Thirty-two lowercase hex digits, the shape that isValidId_data marks as valid, so a row built on
// it puts only its other fields to the test.
const QByteArray formId = "00112233445566778899aabbccddeeff";

// The four texts of a description, in the order mi, th, fn, sc.
using Texts = QStringList;

// One list lets a single QCOMPARE check the four texts and report the index that differs. The id
// is left out, so readForm compares it on its own.
Texts textsOf(const Description &description)
{
    return {description.mi, description.th, description.fn, description.sc};
}

} // namespace

// A field that is absent has to come out as an empty text and must not fail the form. After the
// first row the id follows the other pairs, so broken or unknown pairs before it must not stop the
// reading.
void ServerFormTest::readForm_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<Texts>("texts");
    const QByteArray id = "&id=" + formId;
    QTest::newRow("only the id") << "id=" + formId << Texts{"", "", "", ""};
    // A bare + means a space, so a real plus arrives as %2B. %26 and %3D are decoded after the
    // split into pairs, so they end up as text and do not start a new pair.
    QTest::newRow("percent and plus")
        << "mi=x%20y+z%2B%26%3D" + id << Texts{"x y z+&=", "", "", ""};
    QTest::newRow("UTF-8") << "fn=%C5%BC.avi" + id
                           << Texts{"", "", QString::fromUtf8("\xc5\xbc.avi"), ""};
    QTest::newRow("CR LF kept") << "mi=a%0D%0Ab" + id << Texts{"a\r\nb", "", "", ""};
    QTest::newRow("pair without equals") << "mi&th=t" + id << Texts{"", "t", "", ""};
    // The first occurrence wins even without a value: fn stays 1, and the bare mi settles that
    // text as empty, so the later mi=x is ignored.
    QTest::newRow("first of a repeated key") << "fn=1&fn=2&mi&mi=x" + id << Texts{"", "", "1", ""};
    QTest::newRow("stray separators") << "&&sc=1&" + id + "&" << Texts{"", "", "", "1"};
    QTest::newRow("equals in value") << "th=b=c" + id << Texts{"", "b=c", "", ""};
    // An escape without two hex digits stays as it was typed. In th=% and sc=%4 the separator cuts
    // the escape short and still has to end the value.
    QTest::newRow("broken escapes kept")
        << "mi=%zz%4&th=%&sc=%4" + id << Texts{"%zz%4", "%", "", "%4"};
    // Keys are decoded before they are matched: %69 is i and %66 is f, which gives mi and fn.
    QTest::newRow("encoded key") << "m%69=x&%66n=y" + id << Texts{"x", "", "y", ""};
    // The match is exact and case-sensitive, so neither the longer mix nor the shorter m may fill
    // mi.
    QTest::newRow("other keys dropped") << "mix=1&m=2&MI=3&x=4&th2=5" + id << Texts{"", "", "", ""};
    QTest::newRow("reports at their cap")
        << "mi=" + QByteArray(limits::maxReportsBytes, 'r') + id
        << Texts{QString(limits::maxReportsBytes, u'r'), "", "", ""};
    // The cap counts decoded bytes. Each %41 takes three bytes of the body and yields one A, so a
    // raw value three times as long as the cap still fits.
    QTest::newRow("name at its cap, escaped")
        << "fn=" + QByteArray("%41").repeated(limits::maxFileNameBytes) + id
        << Texts{"", "", QString(limits::maxFileNameBytes, u'A'), ""};
}

void ServerFormTest::readForm()
{
    QFETCH(QByteArray, body);
    QFETCH(Texts, texts);
    // Whole, and a byte at a time as the body may arrive: escapes split across pieces too.
    for (const qsizetype piece : {body.size(), qsizetype(1)}) {
        // Each piece size needs a new reader, because a reader keeps what it has read so far
        // between calls of feed.
        DescriptionFormReader reader;
        for (qsizetype at = 0; at < body.size(); at += piece)
            reader.feed(
                std::string_view(body.constData() + at, size_t(std::min(piece, body.size() - at))));
        QVERIFY(!reader.tooLarge());
        const std::optional<Description> description = reader.finish();
        // QVERIFY leaves the slot when it fails, so the dereferences below never meet an empty
        // optional.
        QVERIFY(description);
        QCOMPARE(description->id, QString::fromLatin1(formId));
        QCOMPARE(textsOf(*description), texts);
    }
}

// The first four rows exceed a cap by a single byte; the reports and the name are one byte longer
// than the values readForm_data accepts. The last four are not too large and are refused for their
// id alone.
void ServerFormTest::overCapOrBadIdIsRefused_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("tooLarge");
    const QByteArray id = "&id=" + formId;
    QTest::newRow("reports") << "mi=" + QByteArray(limits::maxReportsBytes + 1, 'r') + id << true;
    QTest::newRow("sheet links") << "th=" + QByteArray(limits::maxSheetLinksBytes + 1, 'l') + id
                                 << true;
    QTest::newRow("name") << "fn=" + QByteArray(limits::maxFileNameBytes + 1, 'n') + id << true;
    QTest::newRow("screenshot links")
        << "sc=" + QByteArray(limits::maxScreenshotLinksBytes + 1, 's') + id << true;
    QTest::newRow("id too long") << "id=" + formId + "0" << false;
    // The explicit type matters: Qt Test stores a bare string literal as a QString, which would
    // not match the QByteArray column.
    QTest::newRow("id missing") << QByteArray("mi=A&th=&fn=&sc=&id=") << false;
    QTest::newRow("no id key") << QByteArray("mi=A") << false;
    // The first id wins as with the other keys, so the valid second one cannot rescue the form.
    QTest::newRow("id after a later duplicate") << "id=x&id=" + formId << false;
}

void ServerFormTest::overCapOrBadIdIsRefused()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, tooLarge);
    DescriptionFormReader reader;
    reader.feed(std::string_view(body.constData(), size_t(body.size())));
    QCOMPARE(reader.tooLarge(), tooLarge);
    // Without an exceeded cap, the id is the only reason left for finish to return nothing.
    if (!tooLarge)
        QVERIFY(!reader.finish());
    // The one-call way gives no separate verdict on size, so both kinds of refusal show as an
    // empty result.
    QVERIFY(!descriptionFromForm(body));
}

void ServerFormTest::toolsWorkedExampleDecodes()
{
    // %3A becomes a colon, %7B and %7D become braces and %3B a semicolon. The {splitter} mark, the
    // semicolons and the empty entry in S1;;S3; stay in the texts, because decoding a form does
    // not split them; splitEntries does that.
    const QByteArray body = "mi=A%3A%201%7Bsplitter%7DB&th=L1%3BL2&fn=x%20y.avi&sc=S1%3B%3BS3%3B"
                            "&id=00112233445566778899aabbccddeeff";
    const std::optional<Description> description = descriptionFromForm(body);
    QVERIFY(description);
    QCOMPARE(*description, (Description{"00112233445566778899aabbccddeeff", "A: 1{splitter}B",
                                        "L1;L2", "x y.avi", "S1;;S3;"}));
    QVERIFY(!descriptionFromForm("mi=A&th=&fn=&sc=&id="));
    QVERIFY(!descriptionFromForm("mi=A"));
}

void ServerFormTest::isValidId_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("valid");
    QTest::newRow("fingerprint") << "00112233445566778899aabbccddeeff" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("uppercase") << "00112233445566778899AABBCCDDEEFF" << false;
    QTest::newRow("31 digits") << "00112233445566778899aabbccddeef" << false;
    QTest::newRow("33 digits") << "00112233445566778899aabbccddeeff0" << false;
    QTest::newRow("not hex") << "00112233445566778899aabbccddeefg" << false;
    // The line break is a 33rd character. A regular expression that ends in $ would still match in
    // front of it, so this row catches a check built that way.
    QTest::newRow("trailing line break") << "00112233445566778899aabbccddeeff\n" << false;
    QTest::newRow("SQL") << "' OR '1'='1' -- 00112233445566778" << false;
    QTest::newRow("path") << "../../../../../../../../etc/pass" << false;
}

void ServerFormTest::isValidId()
{
    QFETCH(QString, id);
    QFETCH(bool, valid);
    // The :: picks the function under test; without it the name would find this slot, which takes
    // no arguments.
    QCOMPARE(::isValidId(id), valid);
}

// For links, skipEmpty drops the gaps. For reports an empty entry keeps its place, so C stays the
// third entry.
void ServerFormTest::splitEntries_data()
{
    QTest::addColumn<QString>("joined");
    QTest::addColumn<QString>("separator");
    QTest::addColumn<bool>("skipEmpty");
    QTest::addColumn<QStringList>("entries");
    QTest::newRow("screenshots") << "S1;;S3;"
                                 << ";" << true << QStringList{"S1", "S3"};
    QTest::newRow("failed first sheet") << ";L2"
                                        << ";" << true << QStringList{"L2"};
    QTest::newRow("nothing") << ""
                             << ";" << true << QStringList();
    QTest::newRow("only separators") << ";;;"
                                     << ";" << true << QStringList();
    QTest::newRow("reports") << "A{splitter}{splitter}C"
                             << "{splitter}" << false << QStringList{"A", "", "C"};
    // Empty text gives no entries even with skipEmpty off, where a plain QString::split would
    // return one empty string.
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

void ServerFormTest::imageNameComesFromContent()
{
    const QByteArray png = encodeImage(samplePicture(32, 24), "PNG");
    const QByteArray other = encodeImage(samplePicture(33, 24), "PNG");
    const QString name = imageName(png, ImageFormat::Png);
    QCOMPARE(name, imageName(png, ImageFormat::Png));
    // A picture one pixel wider has other bytes and so needs another name.
    QVERIFY(name != imageName(other, ImageFormat::Png));
    QVERIFY(name.endsWith(QStringLiteral(".png")));
    QVERIFY(::isValidImageName(name));
    // The extension follows the format argument and not the bytes: the same PNG data named as Jpeg
    // ends in .jpg.
    QVERIFY(imageName(png, ImageFormat::Jpeg).endsWith(QStringLiteral(".jpg")));
    QCOMPARE(imageContentType(name), QByteArray("image/png"));
    QCOMPARE(imageContentType(imageName(png, ImageFormat::Jpeg)), QByteArray("image/jpeg"));
}

void ServerFormTest::isValidImageName_data()
{
    const QString hash = QString(64, u'a');
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("valid");
    QTest::newRow("png") << hash + ".png" << true;
    QTest::newRow("jpg") << hash + ".jpg" << true;
    QTest::newRow("parent folder") << "../" + hash + ".png" << false;
    QTest::newRow("dot dot") << ".." << false;
    QTest::newRow("absolute") << "/etc/passwd" << false;
    QTest::newRow("database") << "descriptions.sqlite" << false;
    QTest::newRow("uppercase") << QString(64, u'A') + ".png" << false;
    QTest::newRow("other extension") << hash + ".gif" << false;
    QTest::newRow("short hash") << QString(63, u'a') + ".png" << false;
    // A QString carries its length, so the NUL is part of the name. A C file function would stop
    // at it and see a valid name.
    QTest::newRow("NUL") << hash + ".png" + QChar(0) << false;
}

void ServerFormTest::isValidImageName()
{
    QFETCH(QString, name);
    QFETCH(bool, valid);
    QCOMPARE(::isValidImageName(name), valid);
}

// Rows that are not usable hold fillers for address, port, body size and base URL, since options
// returns before it fetches those. Usable rows leave errorPart empty, which is not fetched for
// them.
void ServerFormTest::options_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("usable");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("port");
    QTest::addColumn<qlonglong>("maxBody");
    QTest::addColumn<QString>("baseUrl");
    QTest::addColumn<QString>("errorPart");
    // 33554432 is 32 * 1024 * 1024. Without a public URL the base URL is put together from the
    // address and the port.
    QTest::newRow("defaults") << QStringList() << true << "127.0.0.1" << 8765 << qlonglong(33554432)
                              << "http://127.0.0.1:8765"
                              << "";
    QTest::newRow("all given") << QStringList{"--address",    "0.0.0.0",
                                              "--port",       "9000",
                                              "--data-dir",   "/tmp/d",
                                              "--max-body",   "1000",
                                              "--public-url", "http://media.lan:9000/"}
                               << true << "0.0.0.0" << 9000 << qlonglong(1000)
                               << "http://media.lan:9000"
                               << "";
    // The brackets keep the colons of the address apart from the one before the port.
    QTest::newRow("IPv6") << QStringList{"--address", "::1"} << true << "::1" << 8765
                          << qlonglong(33554432) << "http://[::1]:8765"
                          << "";
    QTest::newRow("public URL with path")
        << QStringList{"--public-url", "https://h.example/obrazy"} << true << "127.0.0.1" << 8765
        << qlonglong(33554432) << "https://h.example/obrazy"
        << "";
    // Ports have 16 bits, so 65535 is the highest; 65536 cut to 16 bits would turn into 0.
    QTest::newRow("port too big") << QStringList{"--port", "65536"} << false << "" << 0
                                  << qlonglong(0) << ""
                                  << "--port";
    QTest::newRow("port not a number")
        << QStringList{"--port", "http"} << false << "" << 0 << qlonglong(0) << ""
        << "--port";
    QTest::newRow("zero body") << QStringList{"--max-body", "0"} << false << "" << 0 << qlonglong(0)
                               << ""
                               << "--max-body";
    QTest::newRow("public URL not http")
        << QStringList{"--public-url", "ftp://h/"} << false << "" << 0 << qlonglong(0) << ""
        << "--public-url";
    QTest::newRow("public URL with query") << QStringList{"--public-url", "http://h/?a=1&b=2"}
                                           << false << "" << 0 << qlonglong(0) << ""
                                           << "--public-url";
    QTest::newRow("public URL with quote")
        << QStringList{"--public-url", "http://h/a'b"} << false << "" << 0 << qlonglong(0) << ""
        << "--public-url";

    // Links made from an address that only this machine can reach, or that no machine can,
    // would not work for the clients that do reach the service.
    QTest::newRow("localhost") << QStringList{"--address", "localhost"} << true << "localhost"
                               << 8765 << qlonglong(33554432) << "http://localhost:8765"
                               << "";
    QTest::newRow("loopback range") << QStringList{"--address", "127.0.0.2"} << true << "127.0.0.2"
                                    << 8765 << qlonglong(33554432) << "http://127.0.0.2:8765"
                                    << "";
    for (const char *address : {"0.0.0.0", "::", "192.168.1.10", "fe80::1", "media.lan"}) {
        QTest::addRow("%s without a public URL", address)
            << QStringList{"--address", address} << false << "" << 0 << qlonglong(0) << ""
            << "--public-url";
    }
    QTest::newRow("stray argument")
        << QStringList{"--port", "9000", "video.mkv"} << false << "" << 0 << qlonglong(0) << ""
        << "video.mkv";
}

void ServerFormTest::options()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, usable);
    QCommandLineParser parser;
    addServerOptions(parser);
    // parse skips the first entry as the program name, so one has to be there. It does not judge
    // values: port 65536 passes here and is refused by readServerOptions.
    QVERIFY(parser.parse(QStringList{"opisgen-server"} + arguments));
    QString error;
    const std::optional<ServerOptions> options = readServerOptions(parser, &error);
    QCOMPARE(bool(options), usable);
    if (!usable) {
        QFETCH(QString, errorPart);
        QVERIFY2(error.contains(errorPart), qPrintable(error));
        return;
    }
    QFETCH(QString, address);
    QFETCH(int, port);
    QFETCH(qlonglong, maxBody);
    QFETCH(QString, baseUrl);
    QCOMPARE(options->address, address);
    // QCOMPARE needs the same type on both sides, and the column holds an int.
    QCOMPARE(int(options->port), port);
    QCOMPARE(options->maxBody, maxBody);
    // Most rows give no --data-dir, so a default has to be filled in.
    QVERIFY(!options->dataDir.isEmpty());
    QCOMPARE(publicBaseUrl(*options, options->port), baseUrl);
}

QTEST_GUILESS_MAIN(ServerFormTest)
#include "tst_serverform.moc"
