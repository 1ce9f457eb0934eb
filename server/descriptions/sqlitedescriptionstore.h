// SPDX-License-Identifier: MIT
#pragma once

#include "server/descriptions/descriptionstore.h"

#include <QString>
#include <QStringList>
#include <mutex>

struct sqlite3;

// The descriptions in one SQLite file in the data folder, one row per version. A file written
// before versions were kept is upgraded in place when opened, each description becoming its
// id's first version.
class SqliteDescriptionStore : public DescriptionStore
{
public:
    SqliteDescriptionStore() = default;
    ~SqliteDescriptionStore() override;

    // Opens or creates the file and brings its tables up to date; on failure returns false and
    // says why.
    bool open(const QString &path, QString *error);

    std::optional<int> add(const Description &description) override;
    QList<DescriptionVersion> versions(const QString &id) override;
    std::optional<Description> get(const QString &id, int version) override;

    // Up to limit ids that sort after the given one, in order: the whole file page by page.
    QStringList idsAfter(const QString &after, int limit);

private:
    bool upgrade(QString *error);

    sqlite3 *m_db = nullptr;
    std::mutex m_mutex;
};
