// SPDX-License-Identifier: MIT
#pragma once

#include "server/descriptions/descriptionform.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>
#include <optional>

// Who sent a version: a keyed hash of the client key the quota counts the sender under, so that
// no row holds an address, yet one client is the same sender for every instance of a database
// and after every restart. Empty: not known (versions kept before senders were recorded).
struct Sender
{
    QByteArray hash;

    friend bool operator==(const Sender &, const Sender &) = default;
};

// One kept version of a description: its number (1 for the first submission of an id), when it
// was accepted, in seconds since the epoch, and who sent it.
struct DescriptionVersion
{
    int number = 0;
    qint64 created = 0;
    Sender sender;

    friend bool operator==(const DescriptionVersion &, const DescriptionVersion &) = default;
};

// A read of one thing the store may not hold: nothing found, or the database could not be read,
// which must never be taken for "there is none" (a page it holds would be answered 404).
template <typename T> struct StoreRead
{
    std::optional<T> value;
    bool failed = false;

    static StoreRead failure() { return {std::nullopt, true}; }
};

// The span over which new versions of one id are counted: a rolling hour.
inline constexpr qint64 versionWindowSeconds = 3600;

// How many new versions of one id from one sender a submission may find in the hour before it.
// perHour 0 sets no limit; now (seconds since the epoch) is the time the new version is kept under.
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

    // The sender that a client key (see clientKey) stands for in this store's database.
    Sender senderOf(const QString &clientKey) const;

    // The key of senderOf, for a move of the versions and their senders to another database.
    QByteArray senderKey() const { return m_senderKey; }

    // Keeps the description as the next version of its id from the sender unless the sender's
    // limit for the id is reached; other senders of the id have limits of their own. The limit
    // holds exactly however many submissions of the id arrive at once.
    virtual VersionAddition add(const Description &description, const Sender &sender,
                                const VersionLimit &limit) = 0;

    // The version of an id that the viewer sees when none is asked for: the viewer's own latest
    // when the viewer sent any, otherwise the latest of the id's first sender, so that nobody
    // else's submission replaces the page its sender shares. A version with no known sender is
    // the first sender's. Nothing when the id has no versions.
    virtual StoreRead<int> shownVersion(const QString &id, const Sender &viewer) = 0;

    // The versions of an id, oldest first; empty when the id is unknown, nothing when reading
    // failed, also after some rows.
    virtual std::optional<QList<DescriptionVersion>> versions(const QString &id) = 0;

    // Up to count versions of an id numbered below `before`, newest first: a page of them reads
    // as few rows however many the id has. Nothing when reading failed, also after some rows.
    virtual std::optional<QList<DescriptionVersion>> versionsBefore(const QString &id, int before,
                                                                    int count) = 0;

    // Up to count versions' links that follow version `version` of id `id` in the order of ids
    // and numbers (from the start for an empty id): every version, page by page. Nothing when
    // reading failed, which an empty page must never be taken for.
    virtual std::optional<QList<VersionLinks>> linksAfter(const QString &id, int version,
                                                          int count) = 0;

    // What the store holds, or nothing when it could not be read.
    virtual std::optional<StoreUsage> usage() = 0;

    // One version of an id; nothing when there is no such version.
    virtual StoreRead<Description> get(const QString &id, int version) = 0;

protected:
    // Set once when the store is opened, before it is shared between threads.
    void setSenderKey(const QByteArray &key) { m_senderKey = key; }

private:
    QByteArray m_senderKey;
};

// A new key for senderOf: 32 bytes from the system's random source, so that a sender's hash
// tells nothing of the address to one who reads the database without its key table.
QByteArray newSenderKey();

// What a store reads to find the version a viewer sees: the latest of the viewer's own, of the
// versions with no known sender and of the first sender's, and whether the viewer is the first
// sender.
struct ShownVersionFacts
{
    std::optional<int> viewersLatest;
    std::optional<int> unknownSendersLatest;
    std::optional<int> firstSendersLatest;
    bool viewerIsFirstSender = false;
};

// The version shownVersion answers from those facts; nothing when there is none.
std::optional<int> chooseShownVersion(const ShownVersionFacts &facts);
