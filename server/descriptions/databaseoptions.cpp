// SPDX-License-Identifier: MIT
#include "server/descriptions/databaseoptions.h"

#include <QCommandLineParser>
#include <QUrl>

namespace {

// Declares the database options on a command line parser and reads them back as checked values.
// The same parser must pass through addDatabaseOptions and then be parsed before
// readDatabaseOptions sees it. Reading stops at the first bad value, with a message in *error and
// no options returned. The names are kept here once, so that declaring, reading and error messages
// agree. Whether a URL carries a password is a separate question that reading does not ask.
const QString databaseOption = QStringLiteral("database");
const QString waitOption = QStringLiteral("database-wait");
const QString migrateOption = QStringLiteral("migrate-to");

// Long enough for a database host that boots together with the instances, short enough that a
// wrong URL is reported to the service manager within a minute.
constexpr int defaultWaitSeconds = 60;

// A day: a bound, not a policy; a service manager restarts an instance that gave up.
constexpr uint maxWaitSeconds = 86400;

bool isPostgresUrl(const QString &text)
{
    // Strict mode makes malformed characters an error instead of silently correcting them. Only
    // the form and the scheme are checked, not whether a host or database is named.
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && (url.scheme() == u"postgresql" || url.scheme() == u"postgres");
}

} // namespace

void addDatabaseOptions(QCommandLineParser &parser)
{
    parser.addOptions({
        {databaseOption,
         QStringLiteral("Keep the descriptions in PostgreSQL instead of SQLite in the data "
                        "folder, e.g. postgresql://opisgen@db.example.org/opisgen. Put the "
                        "password in ~/.pgpass, not in the URL."),
         QStringLiteral("url")},
        {waitOption,
         QStringLiteral("How long to wait at start-up for a database that does not answer yet "
                        "(default: %1).")
             .arg(defaultWaitSeconds),
         QStringLiteral("seconds"), QString::number(defaultWaitSeconds)},
        {migrateOption,
         QStringLiteral("Copy every description of the data folder's SQLite file into this "
                        "PostgreSQL database, then end; running it again copies only what is "
                        "missing."),
         QStringLiteral("url")},
    });
}

std::optional<DatabaseOptions> readDatabaseOptions(const QCommandLineParser &parser, QString *error)
{
    DatabaseOptions options;
    bool ok = false;
    // Without the option, value() gives the default declared above, so this parses in either case.
    // A negative number, a fraction or an empty text fails; 0 is allowed.
    const uint wait = parser.value(waitOption).toUInt(&ok);
    if (!ok || wait > maxWaitSeconds) {
        *error = QStringLiteral("--database-wait must be a number of seconds from 0 to %1")
                     .arg(maxWaitSeconds);
        return std::nullopt;
    }
    options.wait = std::chrono::seconds(wait);
    // Each option is paired with the field it fills, so both URLs go through the same check.
    for (const auto &[option, target] :
         {std::pair{databaseOption, &options.url}, std::pair{migrateOption, &options.migrateTo}}) {
        if (!parser.isSet(option))
            continue;
        *target = parser.value(option);
        // An option given with an empty value is refused here too, so past this loop an empty
        // field means that the option was not given.
        if (!isPostgresUrl(*target)) {
            *error = QStringLiteral("--%1 must be a PostgreSQL URL: "
                                    "postgresql://USER@HOST:PORT/DATABASE")
                         .arg(option);
            return std::nullopt;
        }
    }
    // The two exclude each other, and this can be judged only after both have been read.
    if (!options.url.isEmpty() && !options.migrateTo.isEmpty()) {
        *error = QStringLiteral("--migrate-to copies from the data folder's SQLite file; "
                                "leave out --database");
        return std::nullopt;
    }
    return options;
}

bool urlCarriesPassword(const QString &url)
{
    const QUrl parsed(url);
    // A password can stand before the host or among the query parameters. The second test is a
    // plain substring search, so a longer parameter name ending in "password" counts as well.
    return !parsed.password().isEmpty() ||
           parsed.query().contains(QStringLiteral("password="), Qt::CaseInsensitive);
}
