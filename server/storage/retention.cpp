// SPDX-License-Identifier: MIT
#include "server/storage/retention.h"

#include "server/descriptions/descriptionstore.h"
#include "server/images/imagecheck.h"
#include "server/images/imagestore.h"

#include <QHash>
#include <QRegularExpression>

namespace {

// Versions are read a page at a time, so any number of them is read in bounded memory.
constexpr int versionsPerRead = 500;

} // namespace

QStringList linkedImageNames(const QString &links)
{
    static const QRegularExpression pattern(QStringLiteral("/i/([0-9a-f]{64}\\.(?:png|jpg))"));
    QStringList names;
    for (QRegularExpressionMatchIterator it = pattern.globalMatch(links); it.hasNext();)
        names.append(it.next().captured(1));
    return names;
}

void keepLinkedImages(const ImageStore &images, const Description &description)
{
    images.keep(linkedImageNames(description.th) + linkedImageNames(description.sc));
}

PruneReport pruneImages(ImageStore &images, DescriptionStore &descriptions, qint64 graceSeconds,
                        qint64 now)
{
    images.restoreSetAside();
    const qint64 keptSince = now - graceSeconds;
    // Listed before the links are read: an image linked after the read was marked by its
    // submission, and the mark keeps it.
    QHash<QString, qint64> candidates;
    for (const StoredImage &image : images.list()) {
        if (image.touched < keptSince)
            candidates.insert(image.name, image.bytes);
    }
    PruneReport report;
    QString afterId;
    int afterVersion = 0;
    for (;;) {
        const std::optional<QList<VersionLinks>> page =
            descriptions.linksAfter(afterId, afterVersion, versionsPerRead);
        if (!page)
            return report;
        for (const VersionLinks &links : *page) {
            for (const QString &name : linkedImageNames(links.th) + linkedImageNames(links.sc))
                candidates.remove(name);
        }
        if (page->size() < versionsPerRead)
            break;
        afterId = page->constLast().id;
        afterVersion = page->constLast().version;
    }
    report.complete = true;
    for (auto it = candidates.cbegin(); it != candidates.cend(); ++it) {
        if (images.removeUnlessKept(it.key(), keptSince)) {
            report.removed.append(it.key());
            report.bytesFreed += it.value();
        }
    }
    report.removed.sort();
    return report;
}
