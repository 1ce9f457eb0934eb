// SPDX-License-Identifier: MIT
#include "storeaccess.h"

#include <QDateTime>
#include <QFile>
#include <sqlite3.h>

namespace {

// Gives tests direct access to what the stores hold: images are read and stored through the
// store's own calls, versions are added without a limit, and an SQLite file can be damaged with
// plain SQL on a separate connection. Failures come back as false or as an empty optional.
bool executeIn(const QString &path, const char *sql)
{
    sqlite3 *db = nullptr;
    const bool done = sqlite3_open(path.toUtf8().constData(), &db) == SQLITE_OK &&
                      sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    // SQLite usually hands out a connection even when opening fails, so it is closed in both
    // cases; closing a null one does nothing.
    sqlite3_close(db);
    return done;
}

} // namespace

std::optional<QByteArray> readStoredImage(const ImageStore &images, const QString &name)
{
    const int descriptor = images.openImage(name);
    if (descriptor < 0)
        return std::nullopt;
    // With AutoCloseHandle the QFile owns the descriptor after a successful open and closes it on
    // return.
    QFile file;
    if (!file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        return std::nullopt;
    return file.readAll();
}

std::optional<QString> storeImage(const ImageStore &images, const QByteArray &bytes)
{
    const std::unique_ptr<IncomingImage> image = images.receive();
    QString name;
    // The check fills in the name that place() needs, so it must come first. An empty result from
    // it is treated like an invalid image.
    if (!image || !image->append(bytes) ||
        image->check(&name).value_or(ImageFormat::Invalid) == ImageFormat::Invalid)
        return std::nullopt;
    return images.place(*image, name);
}

// The view takes over the table's name, so existing queries run into it unchanged. The positive
// value 9223372036854775808 does not fit a signed 64-bit integer, hence the error from abs().
bool breakSqliteReadsAtVersionOne(const QString &path)
{
    // abs() of the smallest integer is an error that SQLite raises only when it reaches the row.
    return executeIn(path, "ALTER TABLE description_versions RENAME TO kept_versions;"
                           "CREATE VIEW description_versions AS SELECT id, version,"
                           " CASE WHEN version = 1 THEN abs(-9223372036854775807 - 1)"
                           " ELSE created END AS created, sender, mi, th, fn, sc"
                           " FROM kept_versions;");
}

bool removeSqliteVersions(const QString &path)
{
    return executeIn(path, "DROP VIEW IF EXISTS description_versions;"
                           "DROP TABLE IF EXISTS kept_versions;"
                           "DROP TABLE IF EXISTS description_versions;"
                           "DROP TABLE IF EXISTS store_totals;");
}

std::optional<int> addVersion(DescriptionStore &store, const Description &description,
                              const Sender &sender)
{
    const VersionAddition added =
        store.add(description, sender, VersionLimit{0, QDateTime::currentSecsSinceEpoch()});
    // Any result other than Kept gives nothing, so a returned number belongs to a version that was
    // stored.
    if (added.result != VersionAddition::Result::Kept)
        return std::nullopt;
    return added.version;
}
