// SPDX-License-Identifier: MIT
#pragma once

#include "server/descriptions/databaseoptions.h"
#include "server/descriptions/descriptionstore.h"

#include <QString>
#include <functional>
#include <memory>

using ProgressReport = std::function<void(const QString &message)>;

// The description store the options name, open: PostgreSQL when a URL is given, waited for as
// long as the options allow with each failed try told to report; otherwise SQLite in the data
// folder. Nothing and why when it cannot be opened.
std::unique_ptr<DescriptionStore> openDescriptionStore(const DatabaseOptions &options,
                                                       const QString &dataDir,
                                                       const ProgressReport &report,
                                                       QString *error);

// Copies every version of every description of the data folder's SQLite file into the
// PostgreSQL database of options.migrateTo, numbers and times kept. Versions already there are
// left alone, so it can be run again after an interruption. False and why when it failed; the
// counts go to report.
bool migrateDescriptions(const DatabaseOptions &options, const QString &dataDir,
                         const ProgressReport &report, QString *error);
