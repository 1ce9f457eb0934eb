// SPDX-License-Identifier: MIT
#pragma once

#include "server/descriptions/descriptionstore.h"
#include "server/pages/page.h"

#include <QByteArray>
#include <QString>
#include <optional>

// How many versions a description page lists, and each page of older versions: an id with
// thousands of versions costs a view what one with a few does.
inline constexpr int versionsPerPage = 20;

// One version in a list: a link to it, or the shown one in bold, its time and whether it is the
// latest. The id must be escaped already.
QString versionLine(const QString &escapedId, const DescriptionVersion &version, int shown,
                    int latest);

// The link to the page of the versions numbered below `before`.
QString olderVersionsLink(const QString &escapedId, int before);

// The versions a page of the id lists and the one it shows: "v" when asked (a number), otherwise
// the one the store shows the viewer by default. Nothing when the id has no versions or "v" is
// not a number; whether that version exists is for the caller's read of it to say.
StoreRead<PageVersions> readPageVersions(DescriptionStore &store, const QString &id,
                                         const QString &asked, bool wasAsked, const Sender &viewer);

// The page of up to versionsPerPage versions of the id numbered below `before`, newest first,
// with links to the latest version and to the next older page. Nothing when `before` is not a
// number or no version is below it.
StoreRead<QByteArray> olderVersionsPage(DescriptionStore &store, const QString &id,
                                        const QString &before);
