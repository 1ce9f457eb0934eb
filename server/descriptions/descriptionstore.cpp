// SPDX-License-Identifier: MIT
#include "server/descriptions/descriptionstore.h"

#include <QDateTime>

std::optional<int> DescriptionStore::add(const Description &description)
{
    const VersionAddition added =
        add(description, VersionLimit{0, QDateTime::currentSecsSinceEpoch()});
    if (added.result != VersionAddition::Result::Kept)
        return std::nullopt;
    return added.version;
}
