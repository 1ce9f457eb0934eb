// SPDX-License-Identifier: MIT
#include "server/pages/pagefiles.h"

#include <QRegularExpression>

namespace {

// Pairs the reports in mi with the sheet links in th by position and gives each pair a name. The
// count and the list must treat empty entries alike, because the count decides beforehand whether
// the list is built at all.
const QString reportSeparator = QStringLiteral("{splitter}");
const QString linkSeparator = QStringLiteral(";");

qsizetype entryCount(const QString &joined, const QString &separator)
{
    // Empty entries count, since they hold a position: "a;;b" has three. An empty string has none,
    // not one.
    return joined.isEmpty() ? 0 : joined.count(separator) + 1;
}

} // namespace

QString completeName(QStringView report)
{
    // The report's own layout: the field name, padding, " : " and the value, up to the line end.
    static const QRegularExpression line(QStringLiteral("^Complete name\\s*: ?(.*?)\\r?$"),
                                         QRegularExpression::MultilineOption);
    const QString path = line.match(report).captured(1).trimmed();
    // Without a slash both searches give -1, so the whole path is kept. For "D:\films\a.mkv" the
    // last one is at 8, and the name starts at 9.
    return path.mid(qMax(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\')) + 1);
}

qsizetype pageFileCount(const Description &description)
{
    return qMax(entryCount(description.mi, reportSeparator),
                entryCount(description.th, linkSeparator));
}

QList<PageFile> pageFiles(const Description &description)
{
    // Splitting an empty string would give one empty report, hence the separate case, which agrees
    // with entryCount.
    const QList<QStringView> reports = description.mi.isEmpty()
                                           ? QList<QStringView>()
                                           : QStringView(description.mi).split(reportSeparator);
    const QStringList sheets = splitEntries(description.th, linkSeparator, false);
    QList<PageFile> files;
    files.reserve(qMax(reports.size(), sheets.size()));
    for (qsizetype i = 0; i < qMax(reports.size(), sheets.size()); ++i) {
        // value(i) gives an empty entry past the end of the shorter list.
        PageFile file{{}, sheets.value(i), reports.value(i)};
        file.name = completeName(file.report);
        if (file.name.isEmpty())
            file.name = QStringLiteral("Plik %1").arg(i + 1);
        files += file;
    }
    return files;
}

QString pageTitle(const Description &description, const QList<PageFile> &files)
{
    QString title = description.fn;
    if (title.isEmpty() && !files.isEmpty())
        title = files.first().name;
    if (title.isEmpty())
        return QStringLiteral("Opis");
    // Three files give "name (+2)".
    return files.size() > 1 ? QStringLiteral("%1 (+%2)").arg(title).arg(files.size() - 1) : title;
}
