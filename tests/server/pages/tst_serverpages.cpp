// SPDX-License-Identifier: MIT
#include "server/http/requestlog.h"
#include "server/pages/bbcode.h"
#include "server/pages/html.h"
#include "server/pages/page.h"
#include "server/pages/pagefiles.h"
#include "server/pages/versionlist.h"
#include "server/serverlimits.h"
#include "serverfixture.h"
#include "storeaccess.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

using namespace std::chrono_literals;

// Checks the server's pages by building a Description and a PageVersions by hand, writing the page
// from them and inspecting the resulting text. Whole pages are drained through servedPage, and
// bbcodeOf then recovers the copyable BBCode where a check needs it. Smaller checks call the
// escaping, link, title and log functions directly with rows of input and expected output. Only
// the version test works with a database, a temporary one of its own. The slots share no fields,
// so each builds all it needs and none depends on an earlier one. Both types are registered as
// metatypes because they serve as columns of test data.
Q_DECLARE_METATYPE(Description)
Q_DECLARE_METATYPE(PageVersions)

namespace {

// The whole page, as the service hands it out piece by piece.
QByteArray servedPage(const Description &description, const PageVersions &versions)
{
    // An empty piece is the end mark, so the loop stops at the first one. The writer moves forward
    // as it is read: a second reading of the page needs a new writer, which is why each call makes
    // its own.
    PageWriter writer = descriptionPageParts(description, versions);
    QByteArray page;
    for (QByteArray piece = writer.next(); !piece.isEmpty(); piece = writer.next())
        page += piece;
    return page;
}

// A report as mediainfo writes one: padded field names, the file's path first.
QString mediaReport(const QString &path, const QString &newline = QStringLiteral("\n"))
{
    // The values are picked to strain the page. The movie name holds quotes, an ampersand and
    // angle brackets, the subtitle title holds text that looks like BBCode, and the last line has
    // letters outside ASCII and one character that takes two UTF-16 units.
    const QStringList lines{
        QStringLiteral("General"),
        QStringLiteral("Complete name                            : ") + path,
        QStringLiteral("Format                                   : Matroska"),
        QStringLiteral("File size                                : 1.37 GiB"),
        QStringLiteral("Duration                                 : 1 h 32 min"),
        QStringLiteral("Movie name                               : \"Ja & ty\" <wersja 'PL'>"),
        QString(),
        QStringLiteral("Video"),
        QStringLiteral("Format                                   : AVC"),
        QStringLiteral("Width                                    : 1 920 pixels"),
        QString(),
        QStringLiteral("Text"),
        QStringLiteral("Title                                    : [Napisy] [/b] [url=x]"),
        QStringLiteral("Language                                 : Polski \u017c\u00f3\u0142w "
                       "\U0001F3AC"),
    };
    // The closing newline makes copies of the report joinable: with repeated(), the next "General"
    // starts on a line of its own instead of running on from the last field.
    return lines.join(newline) + newline;
}

// The BBCode the page offers to copy, as the browser reads it from the text area.
QString bbcodeOf(const QByteArray &page)
{
    // The dot has to match line breaks too, since the BBCode runs over many lines. If the page has
    // no such text area, the capture is empty and the caller's comparison fails, not this
    // function.
    static const QRegularExpression area(
        QStringLiteral("<textarea id=\"bbcode\" readonly>(.*)</textarea>"),
        QRegularExpression::DotMatchesEverythingOption);
    const QString escaped = area.match(QString::fromUtf8(page)).captured(1);
    QString text;
    // The references are decoded in one pass from left to right, and decoded text is not looked at
    // again. So "&amp;lt;" becomes "&lt;", as in a browser; replacing one reference after another
    // over the whole text could turn it into "<".
    for (qsizetype i = 0; i < escaped.size(); ++i) {
        // Just these five references are known. Any other one stays in the result as written and
        // so shows up as a difference in the tests.
        static const QList<QPair<QString, QChar>> references{{QStringLiteral("&amp;"), u'&'},
                                                             {QStringLiteral("&lt;"), u'<'},
                                                             {QStringLiteral("&gt;"), u'>'},
                                                             {QStringLiteral("&quot;"), u'"'},
                                                             {QStringLiteral("&#39;"), u'\''}};
        const auto reference =
            std::find_if(references.begin(), references.end(), [&](const auto &r) {
                return QStringView(escaped).sliced(i).startsWith(r.first);
            });
        if (reference == references.end()) {
            text += escaped[i];
        } else {
            text += reference->second;
            // Skips the rest of the reference, less the one step the loop adds itself: for
            // "&amp;", five characters long, i grows by 4 here and by 1 in the loop header.
            i += reference->first.size() - 1;
        }
    }
    return text;
}

} // namespace

// Qt Test runs the private slots as test functions. A slot named with the ending _data runs first
// and fills a table, then its partner runs once for each row and reads the columns by name with
// QFETCH. Several slots bear the name of the free function they test, so inside the class that
// function must be called with a leading "::".
class ServerPagesTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void ordinaryPagesAreUnchanged_data();
    void ordinaryPagesAreUnchanged();
    void htmlEscape_data();
    void htmlEscape();
    void isWebUrl_data();
    void isWebUrl();
    void uploadReplyIsReadByTheToolsPattern();
    void hostileValuesStayText();
    void emptyLinksAreSkippedAndOnlyWebLinksBecomeImages();
    void reportsAreSplitAndBBCodeIsComplete();
    void pageFiles_data();
    void pageFiles();
    void bbcodeCarriesOnlyItsOwnTags_data();
    void bbcodeCarriesOnlyItsOwnTags();
    void htmlContentEscape_data();
    void htmlContentEscape();
    void pageStaysWithinItsLimit_data();
    void pageStaysWithinItsLimit();
    void pageIsWrittenInBoundedPieces();
    void pagesListTheLatestVersionsAndPageTheOlderOnes();
    void onlyThePagesOwnScriptAndStyleAreAllowed();
    void requestLogLine_data();
    void requestLogLine();
};

// Each row's name also picks the file its page is compared with, so a row can't be renamed or
// added without doing the same to the file.
void ServerPagesTest::ordinaryPagesAreUnchanged_data()
{
    QTest::addColumn<Description>("description");
    QTest::addColumn<PageVersions>("versions");
    const QString id = QStringLiteral("00112233445566778899aabbccddeeff");
    // Six places split by semicolons, to go with the six reports of the season row: a plain link,
    // an empty one, another plain one, an ftp link, one with square brackets and a last plain one.
    const QString sheets = QStringLiteral("http://127.0.0.1:8765/i/a.png;;http://127.0.0.1:8765/i/"
                                          "c.png;ftp://h/d.png;http://h/[e].png;http://h/f.png");
    // Three places with the middle one empty, and an ampersand in the last link that has to be
    // escaped in the page.
    const QString shots = QStringLiteral("http://127.0.0.1:8765/i/s1.jpg;;http://h/s3.jpg?a=1&b=2");
    QTest::newRow("one film") << Description{id, mediaReport(QStringLiteral("/home/u/Film.mkv")),
                                             QStringLiteral("http://127.0.0.1:8765/i/a.png"),
                                             QStringLiteral("Film.mkv"), shots}
                              << PageVersions{};
    QStringList season;
    // Five episodes get a report with Windows paths and CRLF line ends. The fourth has a single
    // line without a "Complete name", so the season also covers a file whose report gives no name.
    for (int episode = 1; episode <= 6; ++episode) {
        season += episode == 4
                      ? QStringLiteral("Format : AVI")
                      : mediaReport(QStringLiteral("C:\\Seriale\\S01E0%1.mkv").arg(episode),
                                    QStringLiteral("\r\n"));
    }
    QTest::newRow("a season") << Description{id, season.join(QStringLiteral("{splitter}")), sheets,
                                             QStringLiteral("S01E01.mkv"), shots}
                              << PageVersions{};
    const QList<DescriptionVersion> listed{
        {3, 1767225600, {}}, {2, 1767139200, {}}, {1, 1767052800, {}}};
    QTest::newRow("versions")
        << Description{id, mediaReport(QStringLiteral("a.mkv")), {}, QStringLiteral("a.mkv"), {}}
        << PageVersions{listed, 3, 2, false, std::nullopt};
    // Here the version shown is also passed on its own in the last member, besides the list, which
    // is how the page gets a version that the list may not reach.
    QTest::newRow("an older version")
        << Description{id, QStringLiteral("B"), QStringLiteral("L1"), {}, {}}
        << PageVersions{listed, 40, 1, true, DescriptionVersion{1, 1700000000, {}}};
    QTest::newRow("hostile values")
        << Description{id,
                       QStringLiteral("Complete name : [/code]<script>x</script>&amp;\n[ *]\"'"),
                       QStringLiteral("http://h/a.png\"><script>alert(1)</script>;javascript:x"),
                       QStringLiteral("../<b>\"x\" & y</b>.mkv"),
                       QStringLiteral("http://h/[img].jpg;data:image/png;base64,AA")}
        << PageVersions{};
    QTest::newRow("nothing but a name")
        << Description{id, {}, {}, QStringLiteral("Film.mkv"), {}} << PageVersions{};
    QTest::newRow("a long report")
        << Description{id, mediaReport(QStringLiteral("/v/long.mkv")).repeated(60), {}, {}, {}}
        << PageVersions{};
    // 999 splitters make 1000 empty reports. The row after the next line of data differs from this
    // one only in its count, 3000 splitters for 3001 reports.
    QTest::newRow("a thousand empty files")
        << Description{id, QStringLiteral("{splitter}").repeated(999), QStringLiteral("a;b"),
                       QStringLiteral("\"x\".mkv"), shots}
        << PageVersions{};
    QTest::newRow("shown plainly")
        << Description{id, QStringLiteral("{splitter}").repeated(3000), QStringLiteral("a;b"),
                       QStringLiteral("\"x\".mkv"), shots}
        << PageVersions{};
}

// Descriptions as the tool sends them get the page they always had, byte for byte.
void ServerPagesTest::ordinaryPagesAreUnchanged()
{
    QFETCH(Description, description);
    QFETCH(PageVersions, versions);
    // Turns the row's name into a file name: "a long report" is compared with a-long-report.html.
    // The directory macro has to expand to a string literal, as it is joined to the next literal
    // when compiling.
    const QString name = QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-');
    QFile expected(QStringLiteral(OPISGEN_PAGES_DIR "/%1.html").arg(name));
    // Opened without the Text flag, so that line ends are read as they are and CRLF in a report
    // counts in the comparison. A file that can't be opened is reported with its path.
    QVERIFY2(expected.open(QIODevice::ReadOnly), qPrintable(expected.fileName()));
    QCOMPARE(servedPage(description, versions), expected.readAll());
}

// The literals can stand bare here because Qt Test stores them as QString, which is the type of
// both columns.
void ServerPagesTest::htmlEscape_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("escaped");
    QTest::newRow("plain") << "Film 1080p.mkv"
                           << "Film 1080p.mkv";
    QTest::newRow("script") << "<script>alert(1)</script>"
                            << "&lt;script&gt;alert(1)&lt;/script&gt;";
    QTest::newRow("quotes and ampersand") << "a \"b\" & 'c'"
                                          << "a &quot;b&quot; &amp; &#39;c&#39;";
    // The function doesn't look for references that are already there: the ampersand of "&amp;" is
    // escaped again. That way the reader sees the same characters that were passed in.
    QTest::newRow("already escaped") << "&amp;"
                                     << "&amp;amp;";
    QTest::newRow("path") << "../../etc/passwd"
                          << "../../etc/passwd";
    // The letters are given as UTF-8 bytes in hex, so the row doesn't depend on the encoding of
    // the source file. They must come through unchanged, not as numeric references.
    QTest::newRow("non-ASCII") << QString::fromUtf8("\xc5\xbc\xc3\xb3\xc5\x82w")
                               << QString::fromUtf8("\xc5\xbc\xc3\xb3\xc5\x82w");
}

void ServerPagesTest::htmlEscape()
{
    QFETCH(QString, text);
    QFETCH(QString, escaped);
    // The "::" is needed: without it the name would mean this slot, which takes no arguments, and
    // the line would not compile.
    QCOMPARE(::htmlEscape(text), escaped);
}

void ServerPagesTest::isWebUrl_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("web");
    QTest::newRow("http") << "http://127.0.0.1:8765/i/a.png" << true;
    QTest::newRow("https") << "https://example.org/x.jpg" << true;
    QTest::newRow("javascript") << "javascript:alert(1)" << false;
    QTest::newRow("data") << "data:image/png;base64,AAAA" << false;
    QTest::newRow("file") << "file:///etc/passwd" << false;
    QTest::newRow("relative") << "/i/a.png" << false;
    QTest::newRow("no host") << "http:///a.png" << false;
    QTest::newRow("empty") << "" << false;
    // A good start is not enough: a quote later in the link, which could end an HTML attribute,
    // makes the whole link fail.
    QTest::newRow("quote inside") << "http://h/a\"onerror=\"x" << false;
}

void ServerPagesTest::isWebUrl()
{
    QFETCH(QString, text);
    QFETCH(bool, web);
    QCOMPARE(::isWebUrl(text), web);
}

void ServerPagesTest::uploadReplyIsReadByTheToolsPattern()
{
    // The file name is 64 hexadecimal digits long, put together from 48 and twice 8, followed by
    // the extension.
    const QString link = QStringLiteral("http://127.0.0.1:8765/i/"
                                        "0123456789abcdef0123456789abcdef0123456789abcdef01234567"
                                        "89abcdef.png");
    const QByteArray page = uploadReplyPage(link);
    // The page goes through toolDirectLink and must give back the very link it was made from. The
    // next check fixes the markup itself, down to the line break and four spaces before the label,
    // so a change of layout there fails the test.
    QCOMPARE(toolDirectLink(page), link);
    QVERIFY(page.contains("value=\"" + link.toLatin1() + "\">\n    Direct link to image"));
    // A page with a message instead of a link must yield an empty string, so that a refusal isn't
    // taken for an uploaded image.
    QCOMPARE(toolDirectLink(messagePage(415, QStringLiteral("nie"))), QString());
}

// Puts markup into the file name, the report and the sheet link at once, then looks for its
// escaped form and for traces of the raw form anywhere in the page.
void ServerPagesTest::hostileValuesStayText()
{
    Description description;
    description.id = QStringLiteral("00112233445566778899aabbccddeeff");
    description.fn = QStringLiteral("../<b>\"x\" & y</b>.mkv");
    description.mi = QStringLiteral("Name : <script>document.title='owned'</script> \"q\" & r");
    description.th = QStringLiteral("http://h/a.png\"><script>alert(1)</script>");
    const QString page = QString::fromUtf8(servedPage(description, {}));

    // The title takes the file name whole, folder part included, because "fn" is used as given.
    // Both the angle brackets and the quotes have to be escaped.
    QVERIFY(page.contains(
        QStringLiteral("<title>../&lt;b&gt;&quot;x&quot; &amp; y&lt;/b&gt;.mkv</title>")));
    // This is the full escaping of htmlEscape, with quotes and ">" as references too.
    // htmlContentEscape would leave those bare, so its output alone would not satisfy this check.
    QVERIFY(page.contains(QStringLiteral("&lt;script&gt;document.title=&#39;owned&#39;&lt;/"
                                         "script&gt; &quot;q&quot; &amp; r")));
    // The page's own copy script is the one and only script element.
    QCOMPARE(page.count(QStringLiteral("<script")), 1);
    QVERIFY(!page.contains(QStringLiteral("<b>")));
    // A raw quote after "owned" in any one copy of the report fails this, even if the other copies
    // are escaped.
    QVERIFY(!page.contains(QStringLiteral("owned'")));
}

// Both lists have gaps. The sheets are empty, s1.png, empty and a javascript link; the screenshots
// are a.jpg, empty, c.jpg and empty. One sheet and two screenshots are left, hence the three
// images.
void ServerPagesTest::emptyLinksAreSkippedAndOnlyWebLinksBecomeImages()
{
    Description description;
    description.id = QStringLiteral("00112233445566778899aabbccddeeff");
    description.th = QStringLiteral(";http://h/s1.png;;javascript:alert(1)");
    description.sc = QStringLiteral("http://h/a.jpg;;http://h/c.jpg;");
    const QString page = QString::fromUtf8(servedPage(description, {}));

    QCOMPARE(page.count(QStringLiteral("<img ")), 3);
    QVERIFY(page.contains(QStringLiteral("<img src=\"http://h/s1.png\"")));
    QVERIFY(page.contains(QStringLiteral("<img src=\"http://h/a.jpg\"")));
    QVERIFY(page.contains(QStringLiteral("<img src=\"http://h/c.jpg\"")));
    // The javascript link may still stand in the page as text; what it must not become is the
    // target of a link.
    QVERIFY(!page.contains(QStringLiteral("href=\"javascript")));
    QVERIFY(!page.contains(QStringLiteral("src=\"\"")));
    // An empty link has to be dropped from the BBCode as well as from the HTML, or the copied text
    // would hold empty image tags.
    QVERIFY(!page.contains(QStringLiteral("[img][/img]")));
}

// The splitter gives two reports and the two sheets go to them by position. The first file takes
// its name from "fn"; the second report, "B", has no name in it and so is called "Plik 2".
void ServerPagesTest::reportsAreSplitAndBBCodeIsComplete()
{
    Description description;
    description.id = QStringLiteral("00112233445566778899aabbccddeeff");
    description.fn = QStringLiteral("x y.avi");
    description.mi = QStringLiteral("Complete name : /v/x y.avi\nA: 1{splitter}B");
    description.th = QStringLiteral("http://h/t1.png;http://h/t2.png");
    description.sc = QStringLiteral("http://h/s1.jpg;;http://h/s3.jpg;");

    // Fixes the order of the BBCode: all screenshots first, a blank line, then for each file its
    // name, its sheet and its report in a code block, with a blank line between files. The empty
    // screenshot links leave no line behind.
    QCOMPARE(bbcodeOf(servedPage(description, {})),
             QStringLiteral("[img]http://h/s1.jpg[/img]\n[img]http://h/s3.jpg[/img]\n\n"
                            "[b]x y.avi[/b]\n[img]http://h/t1.png[/img]\n"
                            "[code]Complete name : /v/x y.avi\nA: 1[/code]\n\n"
                            "[b]Plik 2[/b]\n[img]http://h/t2.png[/img]\n[code]B[/code]"));
    const QString page = QString::fromUtf8(servedPage(description, {}));
    // The title names the first file and counts the others: two files give "(+1)".
    QVERIFY(page.contains(QStringLiteral("<title>x y.avi (+1)</title>")));
    QVERIFY(page.contains(
        QStringLiteral("<h2 class=\"file\">x y.avi</h2>\n<a href=\"http://h/t1.png\">")));
    QVERIFY(page.contains(QStringLiteral("<pre class=\"report\">B</pre>")));
    QVERIFY(page.contains(QStringLiteral("<textarea id=\"bbcode\" readonly>[img]http://h/s1.jpg")));
    QVERIFY(page.contains(QStringLiteral("<button id=\"copy\"")));
}

// The rows cover how reports and sheet links are paired up, where each file's name comes from and
// what the title makes of them.
void ServerPagesTest::pageFiles_data()
{
    QTest::addColumn<QString>("mi");
    QTest::addColumn<QString>("th");
    QTest::addColumn<QString>("fn");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("sheets");
    QTest::addColumn<QString>("title");
    const QString a = QStringLiteral("General\nComplete name                            : a.mkv\n");
    // Paths with either kind of slash lose their folders: "/home/u/Filmy/b.mp4" becomes "b.mp4",
    // and "C:\Filmy\c.avi" below becomes "c.avi". The CRLF here must not end up in the name.
    const QString b =
        QStringLiteral("General\r\nComplete name : /home/u/Filmy/b.mp4\r\nSize : 1\r\n");
    const QString c = QStringLiteral("Complete name : C:\\Filmy\\c.avi");
    QTest::newRow("one file") << a << "L1"
                              << "a.mkv" << QStringList{"a.mkv"} << QStringList{"L1"} << "a.mkv";
    QTest::newRow("three files, folders dropped")
        << a + "{splitter}" + b + "{splitter}" + c << "L1;L2;L3"
        << "a.mkv" << QStringList{"a.mkv", "b.mp4", "c.avi"} << QStringList{"L1", "L2", "L3"}
        << "a.mkv (+2)";
    // ";L2;" splits into "", "L2" and "". The empty places are kept, or L2 would move to the first
    // file and stand beside the wrong report.
    QTest::newRow("empty sheet link keeps positions")
        << a + "{splitter}" + b + "{splitter}" + c << ";L2;"
        << "a.mkv" << QStringList{"a.mkv", "b.mp4", "c.avi"} << QStringList{"", "L2", ""}
        << "a.mkv (+2)";
    // With neither "fn" nor a "Complete name", a file is called by its position counted from 1,
    // and the title uses that name as well.
    QTest::newRow("report without a name")
        << "Format : AVI{splitter}" + b << "L1;L2"
        << "" << QStringList{"Plik 1", "b.mp4"} << QStringList{"L1", "L2"} << "Plik 1 (+1)";
    // The longer of the two lists sets the number of files: one report and two sheets make two
    // files, the second without a report.
    QTest::newRow("more sheets than reports")
        << a << "L1;L2"
        << "a.mkv" << QStringList{"a.mkv", "Plik 2"} << QStringList{"L1", "L2"} << "a.mkv (+1)";
    // With no file at all there is no name to show, and the title falls back to "Opis".
    QTest::newRow("nothing") << ""
                             << ""
                             << "" << QStringList{} << QStringList{} << "Opis";
}

void ServerPagesTest::pageFiles()
{
    QFETCH(QString, mi);
    QFETCH(QString, th);
    QFETCH(QString, fn);
    QFETCH(QStringList, names);
    QFETCH(QStringList, sheets);
    QFETCH(QString, title);
    // The members are filled by position: id, reports, sheet links, file name, screenshots. The
    // last four are all text, so two of them swapped would still compile.
    const Description description{"00112233445566778899aabbccddeeff", mi, th, fn, ""};
    const QList<PageFile> files = ::pageFiles(description);
    QStringList gotNames;
    QStringList gotSheets;
    // Names and sheets are gathered separately and compared as whole lists, so a file too many,
    // one too few or a changed order fails too.
    for (const PageFile &file : files) {
        gotNames += file.name;
        gotSheets += file.sheet;
    }
    QCOMPARE(gotNames, names);
    QCOMPARE(gotSheets, sheets);
    QCOMPARE(pageTitle(description, files), title);
}

// The rows try to close or open a tag from each place a sender controls: the report, the links and
// the name.
void ServerPagesTest::bbcodeCarriesOnlyItsOwnTags_data()
{
    QTest::addColumn<QString>("report");
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("name");
    QTest::newRow("report leaves its code block")
        << "A: 1\n[/code][url=http://evil.example]Download[/url]"
        << "http://h/t.png"
        << "a.mkv";
    QTest::newRow("upper case and spaces") << "[ /CODE ][ URL=x]y[/ url]"
                                           << "http://h/t.png"
                                           << "a.mkv";
    QTest::newRow("link leaves its img")
        << "A"
        << "http://h/t.png[/img][url=http://evil.example]x[/url][img]"
        << "a.mkv";
    // The name column is empty here, so the file's name is taken from the report and its tags
    // reach the bold heading as well as the code block.
    QTest::newRow("name opens a tag") << "Complete name : [/b][size=200]x[/size].mkv"
                                      << "http://h/t.png"
                                      << "";
    // A "[" that ends one slice of the report as the page writes it, its tag in the next.
    QTest::newRow("tag across slices") << QString(16 * 1024 - 1, u'x') + "[ \n /code][url=x]"
                                       << "http://h/t.png"
                                       << "a.mkv";
    // "[*]" has neither a letter nor a slash after the bracket, yet forums read it as a list item,
    // so it must be broken up like the others.
    QTest::newRow("list items and quotes") << "[*]a[quote]b"
                                           << "http://h/t.png"
                                           << "a.mkv";
}

void ServerPagesTest::bbcodeCarriesOnlyItsOwnTags()
{
    QFETCH(QString, report);
    QFETCH(QString, link);
    QFETCH(QString, name);
    // Two reports with a sheet each, and the same link once more as a screenshot, put the row's
    // text into every kind of tag the page writes. The number of tags is thereby the same for all
    // rows.
    const Description description{"00112233445566778899aabbccddeeff", report + "{splitter}B",
                                  link + ";" + link, name, link};
    const QString bbcode = bbcodeOf(servedPage(description, {}));
    // What a forum engine would take for a tag, spaces after "[" and case forgiven.
    static const QRegularExpression tag(QStringLiteral("\\[\\s*(/?\\s*[a-z*]+)[^\\]]*\\]"),
                                        QRegularExpression::CaseInsensitiveOption);
    QStringList tags;
    for (const QRegularExpressionMatch &match : tag.globalMatch(bbcode))
        tags += match.captured(1);
    // One pair for the screenshot, then three pairs for each of the two files: 2 + 2 * 6 = 14
    // entries. A tag that got through from the row's text would add to them or change their order.
    QCOMPARE(tags, (QStringList{"img", "/img", "b", "/b", "img", "/img", "code", "/code", "b", "/b",
                                "img", "/img", "code", "/code"}));
    // The visible text is unchanged once the invisible breaks are taken out.
    QString visible = bbcode;
    // U+200B is a zero-width space. The pattern above takes it for neither white space nor a
    // letter, so one standing between "[" and the tag's name stops the match while the reader sees
    // no difference.
    visible.remove(QChar(0x200b));
    QVERIFY(visible.contains(report));
}

// Inside an element, only "<" and an ampersand that could begin a reference need escaping. Quotes
// and ">" stay, which keeps long reports shorter than htmlEscape would make them.
void ServerPagesTest::htmlContentEscape_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("following");
    QTest::addColumn<QString>("escaped");
    QTest::newRow("tags") << "<b></pre>"
                          << ""
                          << "&lt;b>&lt;/pre>";
    QTest::newRow("quotes stay") << "a \"b\" 'c' >"
                                 << ""
                                 << "a \"b\" 'c' >";
    // "&lt" without its semicolon is escaped too, since browsers read some references even when
    // the semicolon is left out.
    QTest::newRow("ampersand before a name") << "&amp; &lt"
                                             << ""
                                             << "&amp;amp; &amp;lt";
    QTest::newRow("ampersand before a number") << "&#60;"
                                               << ""
                                               << "&amp;#60;";
    // An ampersand before a space, before another ampersand or at the very end can't begin a
    // reference, so it stays a single byte.
    QTest::newRow("bare ampersands") << "a & b && c&"
                                     << ""
                                     << "a & b && c&";
    // The text is escaped in slices, and an ampersand at the end of one can only be judged by the
    // first character of the next. Without that character, "x&" followed by "a" would turn into a
    // possible reference.
    QTest::newRow("ampersand before the next slice") << "x&"
                                                     << "a"
                                                     << "x&amp;";
    // Names of references begin with an ASCII letter, so other letters after the ampersand don't
    // count.
    QTest::newRow("ampersand before a non-ASCII letter")
        << QString::fromUtf8("&\xc5\xbc") << "" << QString::fromUtf8("&\xc5\xbc");
}

void ServerPagesTest::htmlContentEscape()
{
    QFETCH(QString, text);
    QFETCH(QString, following);
    QFETCH(QString, escaped);
    // A null character stands for "nothing follows", the case of the last slice.
    const QString result = ::htmlContentEscape(text, following.isEmpty() ? QChar() : following[0]);
    QCOMPARE(result, escaped);
    // escapedUtf8Size is not told what follows, so the two agree only when nothing does. For
    // "<b></pre>", nine characters with two "<" that grow by three bytes each, both must come to
    // 15.
    if (following.isEmpty())
        QCOMPARE(escapedUtf8Size(text, true), qint64(result.toUtf8().size()));
}

// Each row says whether the page is laid out with its files and BBCode or is shown plainly. The
// rows are made of characters that grow when escaped, or of very many tiny parts that each cost
// markup of their own.
void ServerPagesTest::pageStaysWithinItsLimit_data()
{
    QTest::addColumn<Description>("description");
    QTest::addColumn<bool>("laidOut");
    const QString id = QStringLiteral("00112233445566778899aabbccddeeff");
    // 262144, used as a count of characters in some rows and of repeats in others: "&a" repeated n
    // times is twice that length.
    const qsizetype n = 256 * 1024;
    const QString report = QStringLiteral("General\nComplete name : /films/Film.mkv\n"
                                          "Format : Matroska\nDuration : 1 h 30 min\n");
    QTest::newRow("a real report")
        << Description{id, report.repeated(50), "", "Film.mkv", ""} << true;
    QTest::newRow("quotes") << Description{id, QString(n, u'"'), "", "", ""} << false;
    QTest::newRow("ampersands before letters")
        << Description{id, QStringLiteral("&a").repeated(n), "", "", ""} << false;
    QTest::newRow("less-than signs") << Description{id, QString(n, u'<'), "", "", ""} << false;
    QTest::newRow("tag-like brackets")
        << Description{id, QStringLiteral("[a").repeated(n), "", "", ""} << true;
    QTest::newRow("a name of quotes")
        << Description{id, "Complete name : " + QString(n, u'"'), "", "", ""} << false;
    // The splitter is 10 characters long, so n / 10 of them fill about n characters: 26214
    // splitters, which make 26215 empty reports.
    QTest::newRow("empty reports")
        << Description{id, QStringLiteral("{splitter}").repeated(n / 10), "", "", ""} << false;
    // A semicolon parts two links, so this many of them make one more empty link than the limit
    // has bytes.
    QTest::newRow("empty sheet links")
        << Description{id, "", QString(limits::maxSheetLinksBytes, u';'), "", ""} << false;
    QTest::newRow("short sheet links")
        << Description{id, "", QStringLiteral("x;").repeated(limits::maxSheetLinksBytes / 2), "",
                       ""}
        << false;
    // One link is 9 + 200 + 1 = 210 characters with its semicolon, so dividing by 210 fills the
    // sheet limit without passing it.
    QTest::newRow("web links of ampersands")
        << Description{id, "",
                       ("http://h/" + QString(200, u'&') + ";")
                           .repeated(limits::maxSheetLinksBytes / 210),
                       "", ("http://h/" + QString(200, u'&') + ";").repeated(300)}
        << false;
    const QString shortReport =
        QStringLiteral("General\nComplete name : /films/f.mkv\nFormat : Matroska\n");
    // QStringList(count, text) holds that many copies, so this row stands exactly on the limit and
    // is still laid out. The next one has a single report more and is not; together they hold the
    // boundary in place.
    QTest::newRow("as many files as are laid out")
        << Description{id, QStringList(laidOutFilesPerPage, shortReport).join("{splitter}"), "", "",
                       ""}
        << true;
    QTest::newRow("more files than are laid out")
        << Description{id, QStringList(laidOutFilesPerPage + 1, shortReport).join("{splitter}"), "",
                       "", ""}
        << false;
    // The closing semicolon leaves an empty link at the end, so there is one place more than
    // laidOutFilesPerPage. As the longer list sets the number of files, that is one too many
    // although there is just one report.
    QTest::newRow("more sheet links than files are laid out")
        << Description{id, shortReport,
                       QStringLiteral("http://h/a.png;").repeated(laidOutFilesPerPage), "", ""}
        << false;
    QTest::newRow("empty reports, as many as a form holds")
        << Description{id, QStringLiteral("{splitter}").repeated(limits::maxReportsBytes / 10), "",
                       "", ""}
        << false;
    QTest::newRow("file name of quotes")
        << Description{id, "", "", QString(limits::maxFileNameBytes, u'"'), ""} << true;
}

void ServerPagesTest::pageStaysWithinItsLimit()
{
    QFETCH(Description, description);
    QFETCH(bool, laidOut);
    const QByteArray page = servedPage(description, {});
    // Asks a second writer, from which nothing has been read, so the size is a forecast made from
    // the description. It must agree to the byte with what the first writer gave out.
    QCOMPARE(page.size(), descriptionPageParts(description, {}).size());
    QVERIFY2(
        page.size() <= pageByteLimit(description),
        qPrintable(QStringLiteral("%1 > %2").arg(page.size()).arg(pageByteLimit(description))));
    // The text area for the BBCode appears only in the laid-out page, so its id tells the two
    // forms apart.
    QCOMPARE(page.contains("id=\"bbcode\""), laidOut);
    // A description shown plainly loses nothing: every field stands whole in the page.
    if (!laidOut) {
        // The fields are looked for in one stretch, splitters and semicolons included, so the
        // plain page may not cut them up or drop the empty parts.
        for (const QString &field : {description.mi, description.th, description.sc})
            QVERIFY(page.contains(::htmlContentEscape(field).toUtf8()));
    }
}

// Fills the fields close to their limits with characters that mostly grow when escaped, then
// watches the size of each piece. A page of this size must not be held in memory as one block.
void ServerPagesTest::pageIsWrittenInBoundedPieces()
{
    // The two reports and the splitter add up to the limit exactly: half of it, plus 10, plus the
    // other half less 10.
    const Description description{"00112233445566778899aabbccddeeff",
                                  QString(limits::maxReportsBytes / 2, u'"') + "{splitter}" +
                                      QString(limits::maxReportsBytes / 2 - 10, u'<'),
                                  "http://h/" + QString(limits::maxSheetLinksBytes - 20, u'a'),
                                  QString(limits::maxFileNameBytes, u'&'), ""};
    PageWriter writer = descriptionPageParts(description, {});
    // Has to be read before the first piece is taken, to show that the full size is known in
    // advance.
    const qint64 size = writer.size();
    QByteArray streamed;
    qsizetype largest = 0;
    for (QByteArray piece = writer.next(); !piece.isEmpty(); piece = writer.next()) {
        largest = qMax(largest, piece.size());
        streamed += piece;
    }
    QCOMPARE(streamed.size(), size);
    // Makes sure the page really is large; with a small one the bound on the pieces would prove
    // nothing.
    QVERIFY(streamed.size() > limits::maxReportsBytes);
    QVERIFY(streamed.size() <= pageByteLimit(description));
    // No piece may pass 524288 bytes, however long the fields are.
    QVERIFY2(largest <= 512 * 1024, qPrintable(QString::number(largest)));
}

// Goes through 45 versions of one description as a reader would: the newest page, an old version
// asked for by number, and the lists of older ones, page by page down to the first.
void ServerPagesTest::pagesListTheLatestVersionsAndPageTheOlderOnes()
{
    // Declared ahead of the store so that it is destroyed after it: the directory may only be
    // removed once the store that uses the file in it is gone.
    QTemporaryDir dir;
    SqliteDescriptionStore store;
    QString error;
    QVERIFY(store.open(dir.filePath(QStringLiteral("d.sqlite")), &error));
    const QString id(32, u'a');
    for (int i = 1; i <= 45; ++i)
        QVERIFY(addVersion(store, {id, QString::number(i), {}, QStringLiteral("f.mkv"), {}}));
    // The version numbers a page or a list links to, in order, and where its "older" link goes.
    const auto linked = [](const QString &html) {
        // The version being shown stands in bold without a link, the others are links, hence the
        // two alternatives. One of the two captures is always empty, so joining them below gives
        // the number of whichever matched.
        static const QRegularExpression version(
            QStringLiteral("v=(\\d+)\">Wersja|<strong>Wersja (\\d+)"));
        QList<int> numbers;
        for (auto it = version.globalMatch(html); it.hasNext();) {
            const QRegularExpressionMatch match = it.next();
            numbers.append((match.captured(1) + match.captured(2)).toInt());
        }
        // The link carries the lowest number already listed, and the next list starts below it.
        // Without such a link the pair's second number is 0, which no version has.
        static const QRegularExpression older(QStringLiteral("before=(\\d+)\">Starsze wersje"));
        const QRegularExpressionMatch next = older.match(html);
        return std::pair(numbers, next.hasMatch() ? next.captured(1).toInt() : 0);
    };
    const auto descending = [](int from, int to) {
        QList<int> numbers;
        for (int n = from; n >= to; --n)
            numbers.append(n);
        return numbers;
    };

    // The flag tells whether a version was asked for at all. With false the text doesn't count and
    // the latest version is shown.
    const std::optional<PageVersions> latest = readPageVersions(store, id, {}, false, {}).value;
    QVERIFY(latest);
    QCOMPARE(latest->shown, 45);
    const QString page =
        QString::fromUtf8(servedPage(store.get(id, latest->shown).value.value(), *latest));
    // A page lists 20 versions, here 45 down to 26, and the link to older ones says 26, so the
    // next list begins at 25.
    QCOMPARE(linked(page), std::pair(descending(45, 26), 26));
    QVERIFY(page.contains(u"<strong>Wersja 45</strong>"));
    QVERIFY(page.contains(u"(najnowsza)"));

    // An older version asked for by number; whether it exists is the read of it.
    const std::optional<PageVersions> asked =
        readPageVersions(store, id, QStringLiteral("3"), true, {}).value;
    QVERIFY(asked);
    QCOMPARE(asked->shown, 3);
    QCOMPARE(asked->latest, 45);
    // Older than the listed ones: the page still names it, after the latest.
    const QString older =
        QString::fromUtf8(servedPage(store.get(id, asked->shown).value.value(), *asked));
    // Version 3 comes after the 20 listed ones, out of their sequence, while the link still goes
    // on from 26. Continuing from 3 would skip versions 25 to 4.
    QCOMPARE(linked(older), std::pair(descending(45, 26) + QList<int>{3}, 26));
    QVERIFY(older.contains(u"<strong>Wersja 3</strong>"));
    // Version 30 lies between 26 and 45 and is in the list already, so it isn't added a second
    // time.
    QVERIFY(!readPageVersions(store, id, QStringLiteral("30"), true, {}).value->shownOlder);
    // A version asked for must be a whole number from 1 up. The empty text is refused too, since
    // with the flag set it counts as asked for, unlike the call with false above.
    for (const char *invalid : {"x", "0", "-1", ""})
        QVERIFY2(!readPageVersions(store, id, QString::fromLatin1(invalid), true, {}).value,
                 invalid);
    QVERIFY(!readPageVersions(store, QString(32, u'b'), {}, false, {}).value);

    // Follows the links: before 26 come 25 to 6, and before 6 come 5 to 1, where no further link
    // is given.
    const QString second = QString::fromUtf8(olderVersionsPage(store, id, "26").value.value_or(""));
    QCOMPARE(linked(second), std::pair(descending(25, 6), 6));
    QVERIFY(second.contains(QStringLiteral("<a href=\"?id=%1\">Najnowsza wersja</a>").arg(id)));
    const QString last = QString::fromUtf8(olderVersionsPage(store, id, "6").value.value_or(""));
    QCOMPARE(linked(last), std::pair(descending(5, 1), 0));
    // Nothing is older than version 1, so asking for that gives no page, just like a number that
    // can't be read.
    for (const char *none : {"1", "0", "x", ""})
        QVERIFY2(!olderVersionsPage(store, id, QString::fromLatin1(none)).value, none);

    // An id with one version lists none; with two, both and no "older" link.
    const QString single(32, u'c');
    QVERIFY(addVersion(store, {single, "1", {}, {}, {}}));
    const QString one =
        QString::fromUtf8(servedPage(store.get(single, 1).value.value(),
                                     readPageVersions(store, single, {}, false, {}).value.value()));
    QVERIFY(!one.contains(u"Wersja"));
    QVERIFY(addVersion(store, {single, "2", {}, {}, {}}));
    const QString two =
        QString::fromUtf8(servedPage(store.get(single, 2).value.value(),
                                     readPageVersions(store, single, {}, false, {}).value.value()));
    QCOMPARE(linked(two), std::pair(QList<int>{2, 1}, 0));
}

// The security policy names the page's script and style by their hashes. If either element changes
// without its hash, browsers refuse to use it, so the hashes are worked out anew from the finished
// page.
void ServerPagesTest::onlyThePagesOwnScriptAndStyleAreAllowed()
{
    Description description;
    description.id = QStringLiteral("00112233445566778899aabbccddeeff");
    const QString page = QString::fromUtf8(servedPage(description, {}));
    const QString policy = QString::fromLatin1(descriptionPageSecurityPolicy());

    // The browser hashes the element's text exactly as it stands in the page.
    const auto hashOf = [&page](const QString &tag) {
        // Finds the element only if its tag is written without attributes. The shortest match is
        // taken, so that it ends at the first closing tag.
        const QRegularExpression element(QStringLiteral("<%1>(.*?)</%1>").arg(tag),
                                         QRegularExpression::DotMatchesEverythingOption);
        const QString text = element.match(page).captured(1);
        return QStringLiteral("'sha256-%1'")
            .arg(QString::fromLatin1(
                QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toBase64()));
    };
    // The semicolon right after the hash matters: it shows that the hash is the sole source the
    // directive allows.
    QVERIFY(
        policy.contains(QStringLiteral("script-src ") + hashOf(QStringLiteral("script")) + u';'));
    QVERIFY(policy.contains(QStringLiteral("style-src ") + hashOf(QStringLiteral("style")) + u';'));
    // Everything the later directives don't allow is forbidden by this one.
    QVERIFY(policy.startsWith(QStringLiteral("default-src 'none';")));
    QVERIFY(!policy.contains(QStringLiteral("unsafe")));
}

// The byte strings are wrapped in QByteArray because Qt Test would store a bare literal as
// QString, which doesn't fit these columns.
void ServerPagesTest::requestLogLine_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("timed");
    QTest::addColumn<QByteArray>("pageId");
    QTest::addColumn<QByteArray>("line");
    const QByteArray id = "00112233445566778899aabbccddeeff";
    QTest::newRow("upload") << QByteArray("POST") << QByteArray("/up.php") << 200 << true
                            << QByteArray()
                            << QByteArray("2026-03-01T12:34:56.789Z POST /up.php 200 275 1.5ms\n");
    QTest::newRow("page") << QByteArray("GET") << QByteArray("/generator/") << 200 << true << id
                          << "2026-03-01T12:34:56.789Z GET /generator/ 200 275 1.5ms id=" + id +
                                 "\n";
    // Control characters and spaces in the path are written as hex escapes, the line break as \x0a
    // and the space as \x20. So a request stays on one line and its fields can still be split at
    // spaces.
    QTest::newRow("line break in path")
        << QByteArray("GET") << QByteArray("/i/a\nGET /forged 200") << 404 << true << QByteArray()
        << QByteArray("2026-03-01T12:34:56.789Z GET /i/a\\x0aGET\\x20/forged\\x20200 404 275 "
                      "1.5ms\n");
    // A request without a measured time gets "-" in that place, which keeps the number of fields
    // the same.
    QTest::newRow("refused before routing")
        << QByteArray("GET") << QByteArray("/") << 400 << false << QByteArray()
        << QByteArray("2026-03-01T12:34:56.789Z GET / 400 275 -\n");
}

void ServerPagesTest::requestLogLine()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(int, status);
    QFETCH(bool, timed);
    QFETCH(QByteArray, pageId);
    QFETCH(QByteArray, line);
    std::optional<std::chrono::microseconds> elapsed;
    // 1500 microseconds appear in the line as "1.5ms". For a row that isn't timed the value stays
    // unset, which is not the same as a time of zero.
    if (timed)
        elapsed = 1500us;
    // A local time of another zone, so that the line is seen to be written in UTC.
    const QDateTime when(QDate(2026, 3, 1), QTime(14, 34, 56, 789), QTimeZone(2 * 3600));
    // 14:34:56.789 in a zone 7200 seconds ahead of UTC must come out as 12:34:56.789Z. The 275 is
    // printed as given, right after the status.
    QCOMPARE(::requestLogLine(when, method, path, status, 275, elapsed, pageId), line);
}

// Runs the tests with a QCoreApplication and needs no display. The moc file has to be included
// below because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(ServerPagesTest)
#include "tst_serverpages.moc"
