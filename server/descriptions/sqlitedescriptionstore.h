// SPDX-License-Identifier: MIT
#pragma once

#include "server/descriptions/descriptionstore.h"

#include <QString>
#include <QStringList>
#include <mutex>

struct sqlite3;

// The descriptions in one SQLite file in the data folder, one row per version with its sender.
// A file of an older layout is upgraded in place when opened: a file written before versions
// were kept has each description become its id's first version; versions kept before senders
// were recorded have no known sender. The key of the senders' hashes is made at that upgrade
// (or with a new file) and kept in the file.
class SqliteDescriptionStore : public DescriptionStore
{
public:
    SqliteDescriptionStore() = default;
    ~SqliteDescriptionStore() override;

    // Opens or creates the file and brings its tables up to date; on failure returns false and
    // says why.
    bool open(const QString &path, QString *error);

    using DescriptionStore::add;
    VersionAddition add(const Description &description, const Sender &sender,
                        const VersionLimit &limit) override;
    StoreRead<int> shownVersion(const QString &id, const Sender &viewer) override;
    std::optional<QList<DescriptionVersion>> versions(const QString &id) override;
    std::optional<QList<DescriptionVersion>> versionsBefore(const QString &id, int before,
                                                            int count) override;
    std::optional<QList<VersionLinks>> linksAfter(const QString &id, int version,
                                                  int count) override;
    std::optional<StoreUsage> usage() override;
    StoreRead<Description> get(const QString &id, int version) override;

    // Up to limit ids that sort after the given one, in order: the whole file page by page.
    // Nothing when reading failed.
    std::optional<QStringList> idsAfter(const QString &after, int limit);

private:
    bool upgrade(QString *error);
    bool readSenderKey(QString *error);
    qint64 retryAfter(const QString &id, const Sender &sender, const VersionLimit &limit);

    // Any thread, under m_mutex; open() alone uses it without, before the store is shared.
    sqlite3 *m_db = nullptr;
    std::mutex m_mutex;
    // A second connection for the totals alone, so that a scrape never waits for m_mutex, which
    // a page view's reads need; SQLite serialises the threads on it itself.
    sqlite3 *m_totals = nullptr;
};
