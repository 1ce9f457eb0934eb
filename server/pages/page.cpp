// SPDX-License-Identifier: MIT
#include "server/pages/page.h"

#include "server/pages/bbcode.h"
#include "server/pages/html.h"
#include "server/pages/pagefiles.h"
#include "server/pages/pagewriter.h"
#include "server/pages/versionlist.h"

#include <QCryptographicHash>
#include <QDateTime>

namespace {

// Builds the HTML page of a description as a queue of parts in a PageWriter, which escapes values
// later, as the page is handed out. Two forms exist: a layout with a section per file and a BBCode
// copy, and a plainer one that shows the raw fields. descriptionPageParts chooses between them
// with checks ordered from cheap to costly: the file count, a lower bound on the size, then the
// measured size of the built layout. The security policy hashes the same style and script strings
// that the pages embed, so these must go into the markup unchanged.
const QString linkSeparator = QStringLiteral(";");
// Used here only to leave the separators out of the size estimate, so it has to equal the
// separator that pageFiles splits by.
const QString reportSeparator = QStringLiteral("{splitter}");

// Copies the BBCode and marks, once the page has loaded, how many images could be shown.
const QString script = QStringLiteral(
    "\n"
    "document.getElementById('copy').addEventListener('click', function () {\n"
    "  var text = document.getElementById('bbcode');\n"
    "  text.select();\n"
    "  if (navigator.clipboard) {\n"
    "    navigator.clipboard.writeText(text.value);\n"
    "  } else {\n"
    "    document.execCommand('copy');\n"
    "  }\n"
    "  document.getElementById('copied').textContent = 'Skopiowano';\n"
    "});\n"
    "window.addEventListener('load', function () {\n"
    "  var images = Array.prototype.slice.call(document.images);\n"
    "  var shown = images.filter(function (image) {\n"
    "    return image.complete && image.naturalWidth > 0;\n"
    "  });\n"
    "  document.body.setAttribute('data-images', shown.length + '/' + images.length);\n"
    "});\n");

// The hash covers every character between the style tags, the leading newline included. It does
// not cover style attributes on elements, so styling has to go through the rules here.
const QString style = QStringLiteral(
    "\n"
    "body { font-family: sans-serif; margin: 2em auto; max-width: 1100px; padding: 0 1em;"
    " background: #f4f4f4; color: #222; }\n"
    "h1, h2.file { overflow-wrap: anywhere; }\n"
    "section { background: #fff; border: 1px solid #ddd; padding: 1em; margin-bottom: 1.5em; }\n"
    "img { max-width: 100%; display: block; margin: 0 auto 1em; }\n"
    ".shots { display: flex; gap: 1em; }\n"
    ".shots a { flex: 1 1 0; min-width: 0; }\n"
    ".shots img { margin: 0; }\n"
    "pre { white-space: pre-wrap; word-break: break-all; background: #fafafa; padding: 0.5em; }\n"
    "textarea { width: 100%; height: 14em; font-family: monospace; }\n"
    "p.link { word-break: break-all; color: #666; }\n");

// The single quotes are part of the policy's syntax for a hash source. The UTF-8 bytes hashed here
// are the ones PageWriter::markup writes.
QByteArray sourceHash(const QString &source)
{
    return "'sha256-" +
           QCryptographicHash::hash(source.toUtf8(), QCryptographicHash::Sha256).toBase64() + "'";
}

QString imageBlock(const QString &link)
{
    // The escaped form serves as link text and inside the quoted attributes. The URL check below
    // takes the raw link, since escaping would alter a query such as "?a=1&b=2". A link that fails
    // the check is still shown, as text.
    const QString escaped = htmlEscape(link);
    if (!isWebUrl(link))
        return QStringLiteral("<p class=\"link\">%1</p>\n").arg(escaped);
    return QStringLiteral("<a href=\"%1\"><img src=\"%1\" alt=\"\"></a>\n").arg(escaped);
}

QString linksSection(const QString &heading, const QString &cssClass, const QStringList &links)
{
    // Without links the heading is dropped as well. The heading and class go in unescaped, so they
    // must be the page's own words, never a description's values.
    if (links.isEmpty())
        return {};
    QString html =
        QStringLiteral("<section>\n<h2>%1</h2>\n<div class=\"%2\">\n").arg(heading, cssClass);
    for (const QString &link : links)
        html += imageBlock(link);
    return html + QStringLiteral("</div>\n</section>\n");
}

// The latest versions of the id and a link to the older ones, so that an earlier submission
// stays reachable after a later one while the page costs the same however many there are.
QString versionsSection(const QString &id, const PageVersions &page)
{
    // With a single version, or the default of 0, there is nothing to choose between.
    if (page.latest < 2)
        return {};
    // Escaped once here; versionLine and olderVersionsLink insert the id as it stands.
    const QString escapedId = htmlEscape(id);
    QString html = QStringLiteral("<section>\n<h2>Wersje</h2>\n<ul class=\"versions\">\n");
    for (const DescriptionVersion &version : page.listed)
        html += versionLine(escapedId, version, page.shown, page.latest);
    // When the listed versions end at 21 and version 5 is shown, the list goes on with an ellipsis
    // and then version 5 in bold.
    if (page.shownOlder) {
        html += QStringLiteral("<li>&hellip;</li>\n") +
                versionLine(escapedId, *page.shownOlder, page.shown, page.latest);
    }
    html += QStringLiteral("</ul>\n");
    // The last listed number becomes the exclusive upper bound of the older page, so that page
    // carries on right below this list. hasOlder implies that the list is not empty.
    if (page.hasOlder)
        html += olderVersionsLink(escapedId, page.listed.constLast().number);
    return html + QStringLiteral("</section>\n");
}

// The title fills both the head and the heading, and must already be escaped.
const QString pageHead = QStringLiteral("<!DOCTYPE html>\n"
                                        "<html lang=\"pl\">\n"
                                        "<head>\n"
                                        "<meta charset=\"utf-8\">\n"
                                        "<title>%1</title>\n"
                                        "<style>%2</style>\n"
                                        "</head>\n"
                                        "<body>\n"
                                        "<h1>%1</h1>\n");

// The page laid out: a section per file, and the BBCode that repeats the reports.
PageWriter laidOutPage(const Description &description, const PageVersions &versions)
{
    // The reports in this list are views into description.mi. They are used only while the
    // description is alive; the writer keeps its own share of the string.
    const QList<PageFile> files = pageFiles(description);
    const QString title = htmlEscape(pageTitle(description, files));
    PageWriter page;
    // One arg call with both values keeps a "%2" in a file name from being replaced by the style
    // sheet.
    page.markup(pageHead.arg(title, style));
    page.markup(versionsSection(description.id, versions));
    page.markup(linksSection(QStringLiteral("Zrzuty ekranu"), QStringLiteral("shots"),
                             splitEntries(description.sc, linkSeparator, true)));
    for (const PageFile &file : files) {
        page.markup(QStringLiteral("<section class=\"file\">\n<h2 class=\"file\">"));
        page.text(file.name);
        page.markup(QStringLiteral("</h2>\n"));
        if (!file.sheet.isEmpty())
            page.markup(imageBlock(file.sheet));
        if (!file.report.isEmpty()) {
            page.markup(QStringLiteral("<pre class=\"report\">"));
            // The report has to be passed along with the very string it views, because the writer
            // stores it as a position inside description.mi.
            page.text(description.mi, file.report);
            page.markup(QStringLiteral("</pre>\n"));
        }
        page.markup(QStringLiteral("</section>\n"));
    }
    page.markup(QStringLiteral("<section>\n<h2>BBCode</h2>\n<textarea id=\"bbcode\" readonly>"));
    // The BBCode joins the same queue and is escaped there, so a report containing "</textarea>"
    // cannot end the text box early.
    writeBBCode(description, files, page);
    // The script comes after the button and the text box because it looks up the button as soon as
    // it runs.
    page.markup(QStringLiteral("</textarea>\n"
                               "<p><button id=\"copy\" type=\"button\">Kopiuj BBCode</button>"
                               " <span id=\"copied\"></span></p>\n"
                               "</section>\n"
                               "<script>%1</script>\n"
                               "</body>\n"
                               "</html>\n")
                    .arg(script));
    return page;
}

// The page of a description whose layout would outgrow pageByteLimit: each field once, as sent,
// in element content, where no character grows more than four times. It shows everything the
// layout would, without repeats, markup per file or a copy of the BBCode.
PageWriter plainFieldsPage(const Description &description, const PageVersions &versions)
{
    PageWriter page;
    const QString title = description.fn.isEmpty() ? QStringLiteral("Opis") : description.fn;
    // This form uses the same head and style but has no script, as it has no button to serve.
    page.markup(pageHead.arg(htmlEscape(title), style));
    page.markup(versionsSection(description.id, versions));
    page.markup(QStringLiteral("<section>\n<p>Ten opis jest za duzy, by go ulozyc w strone; "
                               "ponizej jego pola tak, jak zostaly wyslane.</p>\n</section>\n"));
    const QList<QPair<QString, QString>> fields{{QStringLiteral("mi"), description.mi},
                                                {QStringLiteral("th"), description.th},
                                                {QStringLiteral("sc"), description.sc}};
    for (const auto &[name, value] : fields) {
        if (value.isEmpty())
            continue;
        page.markup(QStringLiteral("<section>\n<h2>%1</h2>\n<pre class=\"report\">").arg(name));
        // Quotes stay single bytes here, where the layout would spend five or six on each. A "<"
        // grows from one byte to four, and "&a" from two bytes to six.
        page.contentText(value);
        page.markup(QStringLiteral("</pre>\n</section>\n"));
    }
    page.markup(QStringLiteral("</body>\n</html>\n"));
    return page;
}

} // namespace

qint64 pageByteLimit(const Description &description)
{
    // Counts UTF-8 bytes, not QString units, so "ż" counts as two. With 100,000 bytes in all
    // fields together the limit is 400,000 + 65,536 = 465,536.
    const qint64 decoded = description.id.toUtf8().size() + description.mi.toUtf8().size() +
                           description.th.toUtf8().size() + description.fn.toUtf8().size() +
                           description.sc.toUtf8().size();
    return 4 * decoded + 64 * 1024;
}

PageWriter descriptionPageParts(const Description &description, const PageVersions &versions)
{
    // Past laidOutFilesPerPage the layout's work and markup per file outweigh what it shows.
    if (pageFileCount(description) > laidOutFilesPerPage)
        return plainFieldsPage(description, versions);
    // The layout shows every report twice, escaped: when that alone is over the limit, the
    // layout is not even built.
    const qint64 reportsTwice =
        2 * (escapedUtf8Size(description.mi, false) -
             reportSeparator.size() * description.mi.count(reportSeparator));
    // The estimate leaves out markup, names and zero-width spaces, so the real layout is larger
    // still. With a limit of 465,536, a report of 100,000 quotes gives 2 × 600,000 = 1,200,000 and
    // is turned away here, while 100,000 plain letters give 200,000 and go on to be measured.
    if (reportsTwice > pageByteLimit(description))
        return plainFieldsPage(description, versions);
    PageWriter page = laidOutPage(description, versions);
    // size() adds up the queued parts without writing them, so the page is returned with nothing
    // yet taken from it.
    if (page.size() <= pageByteLimit(description))
        return page;
    return plainFieldsPage(description, versions);
}

QByteArray descriptionPageSecurityPolicy()
{
    // Both hashes are worked out from the current strings, so an edit to the style or script
    // changes the policy along with the page.
    return "default-src 'none'; img-src http: https:; style-src " + sourceHash(style) +
           "; script-src " + sourceHash(script) +
           "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}
