// SPDX-License-Identifier: MIT
#include "server/storage/diskusage.h"

#include "server/images/imagestore.h"

// Gathers the stores' totals and each folder's free space into one DiskUsage, then turns that into
// text. Image totals are summed from the list of stored images on each call, while the
// descriptions store reports its own. A failed probe is recorded as -1, which the text later shows
// as unknown for bytes and leaves out for inodes.
DiskUsage readDiskUsage(ImageStore &images, DescriptionStore &descriptions,
                        const QStringList &folders, const FreeSpaceProbe &probe)
{
    DiskUsage usage;
    usage.descriptions = descriptions.usage();
    for (const StoredImage &image : images.list()) {
        ++usage.images;
        usage.imageBytes += image.bytes;
    }
    for (const QString &folder : folders) {
        const std::optional<FolderSpace> space = probe(folder);
        usage.freeBytes.append({folder, space ? space->availableBytes : -1});
        usage.freeInodes.append({folder, space ? space->freeInodes : -1});
    }
    return usage;
}

QString byteCountText(qint64 bytes)
{
    static const char *const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    const QString exact = QStringLiteral("%1 bytes").arg(bytes);
    if (bytes < 1024)
        return exact;
    double scaled = double(bytes) / 1024;
    int unit = 0;
    // Stops at the last unit, so larger counts stay in PiB; 1536 gives "1536 bytes (1.5 KiB)".
    while (scaled >= 1024 && unit < 4) {
        scaled /= 1024;
        ++unit;
    }
    return QStringLiteral("%1 (%2 %3)").arg(exact).arg(scaled, 0, 'f', 1).arg(units[unit]);
}

QString diskUsageText(const DiskUsage &usage)
{
    // Usage that was not read is replaced by a default StoreUsage here, so the caller has to check
    // for it beforehand.
    const StoreUsage descriptions = usage.descriptions.value_or(StoreUsage{});
    QString text = QStringLiteral("pages: %1, latest versions %2\n"
                                  "versions: %3, %4\n"
                                  "images: %5, %6\n")
                       .arg(descriptions.pages)
                       .arg(byteCountText(descriptions.pageBytes))
                       .arg(descriptions.versions)
                       .arg(byteCountText(descriptions.versionBytes))
                       .arg(usage.images)
                       .arg(byteCountText(usage.imageBytes));
    for (const auto &[folder, free] : usage.freeBytes) {
        text += free < 0 ? QStringLiteral("free in %1: unknown\n").arg(folder)
                         : QStringLiteral("free in %1: %2\n").arg(folder, byteCountText(free));
    }
    for (const auto &[folder, inodes] : usage.freeInodes) {
        // Zero is a real reading and is printed; only the negative marker is skipped.
        if (inodes >= 0)
            text += QStringLiteral("free inodes in %1: %2\n").arg(folder).arg(inodes);
    }
    return text;
}
