// SPDX-License-Identifier: MIT
#include "server/descriptions/descriptiondatabase.h"

#include "server/descriptions/postgresdescriptionstore.h"
#include "server/descriptions/sqlitedescriptionstore.h"

#include <QDir>
#include <QFile>

namespace {

// Ids are read in pages, so a data folder of any size is moved in bounded memory.
constexpr int idsPerPage = 500;

// Both the store and the check before a migration take the path from here, so they look at the
// same file.
QString sqlitePath(const QString &dataDir)
{
    return QDir(dataDir).filePath(QStringLiteral("descriptions.sqlite"));
}

// Gives an open store, or null with the reason in error. A wait of 0 s means a single try, since
// the time is already up when that try has failed.
std::unique_ptr<PostgresDescriptionStore> openPostgres(const QString &url,
                                                       std::chrono::seconds wait,
                                                       const ProgressReport &report, QString *error)
{
    auto store = std::make_unique<PostgresDescriptionStore>(url);
    // Kept apart from the caller's error, so that a failed try followed by a successful one leaves
    // error untouched.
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
    // The wait and the progress report play no part for the file: it opens at once or fails.
    auto store = std::make_unique<SqliteDescriptionStore>();
    if (!store->open(sqlitePath(dataDir), error))
        return nullptr;
    return store;
}

// Walks the ids page by page and each id's versions oldest first, then compares what it copied
// with what the file says it holds. It stops at the first failure and keeps what was already
// copied; a repeated run starts from the first id again and passes over those rows, because
// import() ignores a version that exists.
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
    // Must come before the first import: the sender hashes are copied as they are and match their
    // clients only under the file's key. The database refuses the key if it already has known
    // senders under another one; on a repeated run the keys are equal and nothing changes.
    if (!to || !to->adoptSenderKey(from.senderKey(), error))
        return false;
    int descriptions = 0;
    int versions = 0;
    QString after;
    for (std::optional<QStringList> page = from.idsAfter(after, idsPerPage);
         page && !page->isEmpty(); page = from.idsAfter(after, idsPerPage)) {
        for (const QString &id : *page) {
            const std::optional<QList<DescriptionVersion>> kept = from.versions(id);
            if (!kept) {
                *error = QStringLiteral("reading the versions of %1 failed; run the same command "
                                        "again to go on")
                             .arg(id);
                return false;
            }
            for (const DescriptionVersion &version : *kept) {
                // No value means a failed read or a version that is gone; either one stops the
                // copy, so no version is skipped silently.
                const StoreRead<Description> description = from.get(id, version.number);
                if (!description.value || !to->import(*description.value, version)) {
                    *error = QStringLiteral("copying version %1 of %2 failed; run the same "
                                            "command again to go on")
                                 .arg(version.number)
                                 .arg(id);
                    return false;
                }
                // Versions that were already in the database count too, as import() succeeds for
                // them. A second run over 3 ids with 5 versions therefore reports 3 and 5 again,
                // and the comparison with the file below still holds.
                ++versions;
            }
            ++descriptions;
        }
        // The loop condition rules out an empty page, so there is a last id. With 1200 ids the
        // pages hold 500, 500 and 200, and a fourth, empty one ends the loop.
        after = page->constLast();
    }
    // A read of the file that failed halfway ends the pages early: only the count tells.
    const std::optional<StoreUsage> held = from.usage();
    // A version added to the file after its id was copied also makes the counts differ, so it ends
    // in an error rather than being left behind unnoticed.
    if (!held || held->pages != descriptions || held->versions != versions) {
        *error = QStringLiteral("only %1 descriptions with %2 versions could be read from %3; "
                                "run the same command again to go on")
                     .arg(descriptions)
                     .arg(versions)
                     .arg(sqlitePath(dataDir));
        return false;
    }
    report(QStringLiteral("copied %1 descriptions with %2 versions into PostgreSQL")
               .arg(descriptions)
               .arg(versions));
    return true;
}
