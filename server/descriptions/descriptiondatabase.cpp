// SPDX-License-Identifier: MIT
#include "server/descriptions/descriptiondatabase.h"

#include "server/descriptions/postgresdescriptionstore.h"
#include "server/descriptions/sqlitedescriptionstore.h"

#include <QDir>
#include <QFile>

namespace {

// Ids are read in pages, so a data folder of any size is moved in bounded memory.
constexpr int idsPerPage = 500;

QString sqlitePath(const QString &dataDir)
{
    return QDir(dataDir).filePath(QStringLiteral("descriptions.sqlite"));
}

std::unique_ptr<PostgresDescriptionStore> openPostgres(const QString &url,
                                                       std::chrono::seconds wait,
                                                       const ProgressReport &report, QString *error)
{
    auto store = std::make_unique<PostgresDescriptionStore>(url);
    QString reason;
    if (store->open(wait, &reason, report))
        return store;
    *error =
        QStringLiteral("the database did not answer within %1 s: %2").arg(wait.count()).arg(reason);
    return nullptr;
}

} // namespace

std::unique_ptr<DescriptionStore> openDescriptionStore(const DatabaseOptions &options,
                                                       const QString &dataDir,
                                                       const ProgressReport &report, QString *error)
{
    if (!options.url.isEmpty())
        return openPostgres(options.url, options.wait, report, error);
    auto store = std::make_unique<SqliteDescriptionStore>();
    if (!store->open(sqlitePath(dataDir), error))
        return nullptr;
    return store;
}

bool migrateDescriptions(const DatabaseOptions &options, const QString &dataDir,
                         const ProgressReport &report, QString *error)
{
    // Opening would create an empty file: a mistyped folder must be an error, not "0 moved".
    if (!QFile::exists(sqlitePath(dataDir))) {
        *error = QStringLiteral("there is no %1 to copy from").arg(sqlitePath(dataDir));
        return false;
    }
    SqliteDescriptionStore from;
    if (!from.open(sqlitePath(dataDir), error))
        return false;
    const std::unique_ptr<PostgresDescriptionStore> to =
        openPostgres(options.migrateTo, options.wait, report, error);
    if (!to)
        return false;
    int descriptions = 0;
    int versions = 0;
    QString after;
    for (QStringList page = from.idsAfter(after, idsPerPage); !page.isEmpty();
         page = from.idsAfter(after, idsPerPage)) {
        for (const QString &id : page) {
            for (const DescriptionVersion &version : from.versions(id)) {
                const std::optional<Description> description = from.get(id, version.number);
                if (!description || !to->import(*description, version)) {
                    *error = QStringLiteral("copying version %1 of %2 failed; run the same "
                                            "command again to go on")
                                 .arg(version.number)
                                 .arg(id);
                    return false;
                }
                ++versions;
            }
            ++descriptions;
        }
        after = page.constLast();
    }
    report(QStringLiteral("copied %1 descriptions with %2 versions into PostgreSQL")
               .arg(descriptions)
               .arg(versions));
    return true;
}
