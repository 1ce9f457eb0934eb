// SPDX-License-Identifier: MIT
#pragma once

#include "descriptionform.h"

#include <QString>
#include <mutex>
#include <optional>

struct sqlite3;

// The descriptions, one row per id, in one SQLite file. Safe to share between the server's
// threads; every value reaches SQL as a bound parameter.
class DescriptionStore
{
public:
    DescriptionStore() = default;
    ~DescriptionStore();
    DescriptionStore(const DescriptionStore &) = delete;
    DescriptionStore &operator=(const DescriptionStore &) = delete;

    // Opens or creates the file and its table; on failure returns false and says why.
    bool open(const QString &path, QString *error);

    // Stores the description, replacing any earlier one of the same id; false when it failed.
    bool put(const Description &description);

    // The description of that id, or nothing when there is none.
    std::optional<Description> get(const QString &id);

private:
    sqlite3 *m_db = nullptr;
    std::mutex m_mutex;
};
