// SPDX-License-Identifier: MIT
#include "server/pages/versionlist.h"

#include "server/pages/html.h"

#include <QDateTime>
#include <limits>

namespace {

// Reads the versions of an id from the store and writes them as lists of links. One function
// gathers what a description's page needs to list, the other builds a whole page of versions below
// a given number. Both ask for one version more than they show, which tells whether older ones
// remain without a separate count. Both also keep a failed read apart from an empty result, so a
// caller can answer the two differently.
std::optional<int> positiveNumber(const QString &text)
{
    bool isNumber = false;
    const int number = text.toInt(&isNumber);
    if (!isNumber || number < 1)
        return std::nullopt;
    return number;
}

} // namespace

QString versionLine(const QString &escapedId, const DescriptionVersion &version, int shown,
                    int latest)
{
    // The creation time is in seconds since 1970 and is written in UTC, so 0 reads "1970-01-01
    // 00:00 UTC".
    const QString when =
        QDateTime::fromSecsSinceEpoch(version.created, Qt::UTC).toString(u"yyyy-MM-dd HH:mm 'UTC'");
    const QString name = QStringLiteral("Wersja %1").arg(version.number);
    // The version being shown is bold text instead of a link to itself.
    const QString label = version.number == shown
                              ? QStringLiteral("<strong>%1</strong>").arg(name)
                              : QStringLiteral("<a href=\"?id=%1&amp;v=%2\">%3</a>")
                                    .arg(escapedId)
                                    .arg(version.number)
                                    .arg(name);
    const QString mark = version.number == latest ? QStringLiteral(" (najnowsza)") : QString();
    return QStringLiteral("<li>%1, %2%3</li>\n").arg(label, when, mark);
}

QString olderVersionsLink(const QString &escapedId, int before)
{
    return QStringLiteral("<p><a href=\"?id=%1&amp;before=%2\">Starsze wersje</a></p>\n")
        .arg(escapedId)
        .arg(before);
}

StoreRead<PageVersions> readPageVersions(DescriptionStore &store, const QString &id,
                                         const QString &asked, bool wasAsked, const Sender &viewer)
{
    // A given "v" is parsed without asking the store; text that is not a number, or a number below
    // 1, leaves the value empty.
    const StoreRead<int> shown =
        wasAsked ? StoreRead<int>{positiveNumber(asked)} : store.shownVersion(id, viewer);
    // Passing the flag on lets a failed lookup stay a failure instead of looking like an id
    // without versions.
    if (!shown.value)
        return {std::nullopt, shown.failed};
    // One more than is listed tells whether older ones exist.
    std::optional<QList<DescriptionVersion>> read =
        store.versionsBefore(id, std::numeric_limits<int>::max(), versionsPerPage + 1);
    if (!read)
        return StoreRead<PageVersions>::failure();
    QList<DescriptionVersion> &latest = *read;
    if (latest.isEmpty())
        return {};
    const bool hasOlder = latest.size() > versionsPerPage;
    // The extra version served only as a sign; the link to older ones starts below the last one
    // kept, so it appears on the next page.
    if (hasOlder)
        latest.removeLast();
    const int newest = latest.constFirst().number;
    PageVersions page{latest, newest, *shown.value, hasOlder, std::nullopt};
    // If the list holds 40 down to 21, a shown version of 30 is already in it, while 5 has to be
    // read separately.
    if (hasOlder && page.shown < latest.constLast().number) {
        // The bound is exclusive, so shown + 1 with a count of 1 asks for the shown version
        // itself. If that one does not exist, a lower number may come back, hence the comparison
        // below.
        const std::optional<QList<DescriptionVersion>> older =
            store.versionsBefore(id, page.shown + 1, 1);
        if (!older)
            return StoreRead<PageVersions>::failure();
        if (!older->isEmpty() && older->constFirst().number == page.shown)
            page.shownOlder = older->constFirst();
    }
    return {page};
}

StoreRead<QByteArray> olderVersionsPage(DescriptionStore &store, const QString &id,
                                        const QString &before)
{
    // A bound that is not a positive number gives an empty result, not a failure.
    const std::optional<int> below = positiveNumber(before);
    if (!below)
        return {};
    std::optional<QList<DescriptionVersion>> read =
        store.versionsBefore(id, *below, versionsPerPage + 1);
    if (!read)
        return StoreRead<QByteArray>::failure();
    QList<DescriptionVersion> &versions = *read;
    if (versions.isEmpty())
        return {};
    const bool hasOlder = versions.size() > versionsPerPage;
    if (hasOlder)
        versions.removeLast();
    const QString escapedId = htmlEscape(id);
    QString body = QStringLiteral("<h1>Starsze wersje</h1>\n"
                                  "<p><a href=\"?id=%1\">Najnowsza wersja</a></p>\n"
                                  "<ul class=\"versions\">\n")
                       .arg(escapedId);
    // With 0 for both shown and latest, no positive version number matches, so each line is a
    // plain link without the mark for the newest.
    for (const DescriptionVersion &version : versions)
        body += versionLine(escapedId, version, 0, 0);
    body += QStringLiteral("</ul>\n");
    // The lowest number on this page is the bound of the next, so following the link neither
    // repeats nor skips a version.
    if (hasOlder)
        body += olderVersionsLink(escapedId, versions.constLast().number);
    return {plainPage(QStringLiteral("Starsze wersje"), body)};
}
