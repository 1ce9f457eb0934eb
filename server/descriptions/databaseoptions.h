// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <chrono>
#include <optional>

class QCommandLineParser;

// Where the descriptions are kept, from the command line: SQLite in the data folder unless a
// PostgreSQL URL is given.
struct DatabaseOptions
{
    QString url; // empty: SQLite in the data folder
    std::chrono::seconds wait{0};
    QString migrateTo; // set: move the data folder's descriptions there and end
};

// Adds --database, --database-wait and --migrate-to.
void addDatabaseOptions(QCommandLineParser &parser);

// The database options of a parsed command line, or nothing and the reason when a value is not
// usable.
std::optional<DatabaseOptions> readDatabaseOptions(const QCommandLineParser &parser,
                                                   QString *error);

// Whether a PostgreSQL URL holds a password, which every user of the machine can then read from
// the process list.
bool urlCarriesPassword(const QString &url);
