// SPDX-License-Identifier: MIT
#pragma once

#include "server/descriptions/descriptionform.h"

#include <QList>
#include <QString>
#include <QtGlobal>
#include <optional>

// One kept version of a description: its number (1 for the first submission of an id) and when it
// was accepted, in seconds since the epoch.
struct DescriptionVersion
{
    int number = 0;
    qint64 created = 0;

    friend bool operator==(const DescriptionVersion &, const DescriptionVersion &) = default;
};

// The span over which new versions of one id are counted: a rolling hour.
inline constexpr qint64 versionWindowSeconds = 3600;

// How many new versions of one id a submission may find in the hour before it. perHour 0 sets no
// limit; now (seconds since the epoch) is the time the new version is kept under.
struct VersionLimit
{
    int perHour = 0;
    qint64 now = 0;
};

// What became of a submission held to a VersionLimit.
struct VersionAddition
{
    enum class Result
    {
        Kept,
        TooMany,
        Failed
    };
    Result result = Result::Failed;
    int version = 0;       // Kept: its number
    qint64 retryAfter = 0; // TooMany: seconds until the hour has room for one more
};

// The links of one version, from which the images that pages still show are found.
struct VersionLinks
{
    QString id;
    int version = 0;
    QString th;
    QString sc;
};

// How much the store holds: ids (pages) and the bytes of their latest versions' values, and
// versions and the bytes of all of their values.
struct StoreUsage
{
    qint64 pages = 0;
    qint64 pageBytes = 0;
    qint64 versions = 0;
    qint64 versionBytes = 0;
};

// Where descriptions are kept. A submission never replaces another: each one becomes the next
// version of its id. Implementations are safe to share between the server's threads and pass
// every value to their engine as data, never as part of a statement.
class DescriptionStore
{
public:
    DescriptionStore() = default;
    virtual ~DescriptionStore() = default;
    DescriptionStore(const DescriptionStore &) = delete;
    DescriptionStore &operator=(const DescriptionStore &) = delete;

    // Keeps the description as the next version of its id unless the limit is reached. The
    // limit holds exactly however many submissions of the id arrive at once.
    virtual VersionAddition add(const Description &description, const VersionLimit &limit) = 0;

    // Keeps the description as the next version of its id, now and without a limit, and returns
    // that version's number, or nothing when it could not be kept.
    std::optional<int> add(const Description &description);

    // The versions of an id, oldest first; empty when the id is unknown or reading failed.
    virtual QList<DescriptionVersion> versions(const QString &id) = 0;

    // Up to count versions of an id numbered below `before`, newest first: a page of them reads
    // as few rows however many the id has.
    virtual QList<DescriptionVersion> versionsBefore(const QString &id, int before, int count) = 0;

    // Up to count versions' links that follow version `version` of id `id` in the order of ids
    // and numbers (from the start for an empty id): every version, page by page. Nothing when
    // reading failed, which an empty page must never be taken for.
    virtual std::optional<QList<VersionLinks>> linksAfter(const QString &id, int version,
                                                          int count) = 0;

    // What the store holds, or nothing when it could not be read.
    virtual std::optional<StoreUsage> usage() = 0;

    // One version of an id, or nothing when there is no such version.
    virtual std::optional<Description> get(const QString &id, int version) = 0;
};
