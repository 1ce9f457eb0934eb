// SPDX-License-Identifier: MIT
#include "upload/formbody.h"
#include "upload/imguploader.h"

#include <QRegularExpression>
#include <QTest>

namespace {

// All the bytes of a literal, zero bytes included.
template <qsizetype N> QByteArray raw(const char (&text)[N])
{
    // N counts the literal's closing zero, which is left out. Taking the size from the array type
    // keeps zero bytes inside the text, where a C string would stop.
    return QByteArray(text, N - 1);
}

// A fixed boundary makes the expected body the same in every run. Its 36 characters are part of
// the fixed sizes checked below.
const QString exampleBoundary = QStringLiteral("3f2a9c1e-7b4d-4e8a-9c2f-1a5b6d7e8f90");

// A payload that looks like form syntax: nothing in it may be escaped or cut.
const QByteArray trickyPayload = raw("\x89PNG\r\n\x1a\n\0\0--3f2a9c1e\r\n--\r\n\r\n\xff");

} // namespace

// Covers both ends of an upload: the multipart form that is sent and the search for the image link
// in the HTML that comes back. One test compares a whole body byte for byte, another varies the
// payload and names and checks the first part, the end and the total size. The link test needs no
// network, as it feeds short replies straight to the search.
class TestFormBody : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void workedExample();
    void payloadAndNames_data();
    void payloadAndNames();
    void boundaryIsFreshLowercaseUuid();
    void findDirectLink_data();
    void findDirectLink();
};

void TestFormBody::workedExample()
{
    const QByteArray data = trickyPayload;
    // In the body each boundary is preceded by two extra hyphens; the header value checked at the
    // end has it without them.
    const QByteArray delimiter = "--3f2a9c1e-7b4d-4e8a-9c2f-1a5b6d7e8f90";
    // An empty string is either the blank line that ends a part's headers or an empty value. The
    // file_1 part has both, one after the other. The order of the fields is part of what is
    // checked.
    const QList<QByteArray> lines = {
        delimiter,
        R"(Content-Disposition: form-data; name="file_0"; filename="thumbs.png")",
        "Content-Type: image/png",
        "",
        data,
        delimiter,
        R"(Content-Disposition: form-data; name="file_1"; filename="")",
        "Content-Type: application/octet-stream",
        "",
        "",
        delimiter,
        R"(Content-Disposition: form-data; name="uptype")",
        "",
        "file",
        delimiter,
        R"(Content-Disposition: form-data; name="maxId")",
        "",
        "",
        delimiter,
        R"(Content-Disposition: form-data; name="url")",
        "",
        "",
        delimiter,
        R"(Content-Disposition: form-data; name="maxNumber")",
        "",
        "2",
        delimiter + "--",
    };
    // join puts CR LF between the lines only, so the one after the closing delimiter is added
    // here.
    const QByteArray expected = lines.join("\r\n") + "\r\n";

    const QByteArray body = buildFormBody(exampleBoundary, data, QStringLiteral("thumbs.png"),
                                          QStringLiteral("image/png"));

    QCOMPARE(body, expected);
    // 693 is the size without the payload: 674 fixed bytes, 10 for thumbs.png and 9 for image/png.
    QCOMPARE(body.size(), 693 + data.size());
    QCOMPARE(formContentType(exampleBoundary),
             QByteArray("multipart/form-data; boundary=3f2a9c1e-7b4d-4e8a-9c2f-1a5b6d7e8f90"));
}

void TestFormBody::payloadAndNames_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("uploadName");
    QTest::addColumn<QString>("mimeType");
    QTest::addColumn<QByteArray>("nameBytes");
    QTest::addColumn<QByteArray>("mimeBytes");

    QTest::newRow("sheet") << QByteArray(5000, 'x') << QStringLiteral("thumbs.png")
                           << QStringLiteral("image/png") << QByteArray("thumbs.png")
                           << QByteArray("image/png");
    QTest::newRow("screenshot") << QByteArray(1, '\xd8') << QStringLiteral("scr2.jpg")
                                << QStringLiteral("image/jpeg") << QByteArray("scr2.jpg")
                                << QByteArray("image/jpeg");
    // With no payload the part still keeps its blank line and the CR LF before the next delimiter.
    QTest::newRow("empty payload")
        << QByteArray() << QStringLiteral("thumbs.png") << QStringLiteral("image/png")
        << QByteArray("thumbs.png") << QByteArray("image/png");
    QTest::newRow("payload with CR LF, -- and zero bytes")
        << trickyPayload << QStringLiteral("thumbs.png") << QStringLiteral("image/png")
        << QByteArray("thumbs.png") << QByteArray("image/png");
    // The expected literal is split after \xe9 because the c that follows is a hex digit and would
    // be read as part of the escape.
    QTest::newRow("Latin-1 name kept as its bytes")
        << QByteArray("abc") << QStringLiteral(u"zdj\u00e9cie\u00ff.png")
        << QStringLiteral("image/png")
        << QByteArray("zdj\xe9"
                      "cie\xff.png")
        << QByteArray("image/png");
    // A character with no Latin-1 byte becomes a question mark, while U+00F3 between two of them
    // stays as the byte F3.
    QTest::newRow("name above U+00FF")
        << QByteArray("abc") << QStringLiteral(u"\u017c\u00f3\u0142w.png")
        << QStringLiteral("image/png") << QByteArray("?\xf3?w.png") << QByteArray("image/png");
    // The character takes two UTF-16 units in a QString, so replacing unit by unit would give two
    // question marks.
    QTest::newRow("name outside the BMP, one ? per character")
        << QByteArray("abc") << QStringLiteral(u"a\U0001F600b.png") << QStringLiteral("image/png")
        << QByteArray("a?b.png") << QByteArray("image/png");
    QTest::newRow("mime type above U+00FF")
        << QByteArray("abc") << QStringLiteral("thumbs.png") << QStringLiteral(u"image/p\u0144g")
        << QByteArray("thumbs.png") << QByteArray("image/p?g");
    QTest::newRow("quote in the name is not escaped")
        << QByteArray("abc") << QStringLiteral("a\"b.png") << QStringLiteral("image/png")
        << QByteArray("a\"b.png") << QByteArray("image/png");
}

void TestFormBody::payloadAndNames()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, uploadName);
    QFETCH(QString, mimeType);
    QFETCH(QByteArray, nameBytes);
    QFETCH(QByteArray, mimeBytes);
    const QByteArray boundary = exampleBoundary.toLatin1();

    const QByteArray body = buildFormBody(exampleBoundary, data, uploadName, mimeType);

    // The six opening delimiters take 40 bytes each with their CR LF and the closing one 42, which
    // makes 282. The fixed headers, values and line ends take the other 392, together 674.
    QCOMPARE(body.size(), 674 + nameBytes.size() + mimeBytes.size() + data.size());
    // The expected text runs on through the next delimiter, which shows that the payload ends
    // exactly where it should, with nothing added or cut.
    const QByteArray firstPart =
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file_0\"; filename=\"" +
        nameBytes + "\"\r\nContent-Type: " + mimeBytes + "\r\n\r\n" + data + "\r\n--" + boundary +
        "\r\n";
    QVERIFY(body.startsWith(firstPart));
    QVERIFY(body.endsWith("--" + boundary + "--\r\n"));
}

void TestFormBody::boundaryIsFreshLowercaseUuid()
{
    // The pattern allows neither braces nor capitals, and it fixes the length at 36 characters,
    // which the body sizes above count on.
    static const QRegularExpression uuidForm(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));

    const QString first = makeBoundary();
    const QString second = makeBoundary();

    QVERIFY2(uuidForm.match(first).hasMatch(), qPrintable(first));
    QVERIFY2(uuidForm.match(second).hasMatch(), qPrintable(second));
    QVERIFY(first != second);
}

void TestFormBody::findDirectLink_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("link");

    QTest::newRow("line feed and spaces")
        << QByteArray("<input value=\"http://i.host/a.png\">\n    Direct link to image")
        << QStringLiteral("http://i.host/a.png");
    QTest::newRow("tab, CR LF") << QByteArray("value=\"L\">\t\r\nDirect link to image")
                                << QStringLiteral("L");
    QTest::newRow("first of several")
        << QByteArray("value=\"first\"> Direct link to image value=\"second\"> Direct link to "
                      "image")
        << QStringLiteral("first");
    // The match must not stretch from the first value to a marker further on: only the value
    // directly before the marker counts.
    QTest::newRow("earlier value without the marker is passed over")
        << QByteArray("<input value=\"other\"> Thumbnail <input value=\"L\">\n Direct link to "
                      "image")
        << QStringLiteral("L");
    // At least one white space character is required between the tag and the marker.
    QTest::newRow("no white space") << QByteArray("value=\"L\">Direct link to image") << QString();
    QTest::newRow("other case") << QByteArray("value=\"L\"> direct link to image") << QString();
    // The reply is searched only up to its first zero byte. Here that hides the link; in the next
    // row the match is complete before the zero.
    QTest::newRow("zero byte before the link")
        << raw("<html>\0<input value=\"L\">\n Direct link to image") << QString();
    QTest::newRow("zero byte after the link")
        << raw("value=\"L\">\n Direct link to image\0value=\"M\">") << QStringLiteral("L");
    // Each byte becomes the character with the same number, as in Latin-1, so 0x85 may stand
    // inside a link although it counts as white space after the tag.
    QTest::newRow("bytes above 0x7F in the link")
        << QByteArray("value=\"http://h/\xe9\xff\x85.png\"> Direct link to image")
        << QStringLiteral(u"http://h/\u00e9\u00ff\u0085.png");
    // Split because the D of the marker is a hex digit and would join the \x85 escape; the row
    // after the next needs no such care.
    QTest::newRow("U+0085 as white space") << QByteArray("value=\"L\">\x85"
                                                         "Direct link to image")
                                           << QStringLiteral("L");
    QTest::newRow("U+00A0 as white space") << QByteArray("value=\"L\">\xa0"
                                                         "Direct link to image")
                                           << QStringLiteral("L");
    // A quote must be followed directly by the closing bracket. After a comes a quote and then b,
    // so there is no match.
    QTest::newRow("quote ends the link")
        << QByteArray("value=\"a\"b\"> Direct link to image") << QString();
    QTest::newRow("empty link") << QByteArray("value=\"\"> Direct link to image") << QString();
    QTest::newRow("empty reply") << QByteArray() << QString();
}

void TestFormBody::findDirectLink()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, link);

    // No match is expected as an empty string; QString treats null and empty as equal, so either
    // form passes.
    QCOMPARE(::findDirectLink(reply), link);
}

// Runs without an application object, as the tests here need neither an event loop nor a GUI.
QTEST_APPLESS_MAIN(TestFormBody)

#include "tst_formbody.moc"
