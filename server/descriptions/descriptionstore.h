// SPDX-License-Identifier: MIT
#pragma once

#include "server/descriptions/descriptionform.h"

#include <QList>
#include <QString>
#include <QtGlobal>
#include <optional>

// One kept version of a description: its number (1 for the first submission of an id) and when it
// was accepted, in seconds since the epoch.
struct DescriptionVersion
{
    int number = 0;
    qint64 created = 0;

    friend bool operator==(const DescriptionVersion &, const DescriptionVersion &) = default;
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

    // Keeps the description as the next version of its id and returns that version's number, or
    // nothing when it could not be kept.
    virtual std::optional<int> add(const Description &description) = 0;

    // The versions of an id, oldest first; empty when the id is unknown or reading failed.
    virtual QList<DescriptionVersion> versions(const QString &id) = 0;

    // One version of an id, or nothing when there is no such version.
    virtual std::optional<Description> get(const QString &id, int version) = 0;
};
