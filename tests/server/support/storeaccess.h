// SPDX-License-Identifier: MIT
#pragma once

#include "server/descriptions/descriptionstore.h"
#include "server/images/imagestore.h"

#include <QByteArray>
#include <QString>
#include <optional>

// The bytes of a stored image, read through the descriptor the image route sends from; nothing
// for an unknown or invalid name.
std::optional<QByteArray> readStoredImage(const ImageStore &images, const QString &name);

// Stores image bytes the way an upload does (a private file, written, checked and put in place)
// and returns their name; nothing when that failed or they are no image.
std::optional<QString> storeImage(const ImageStore &images, const QByteArray &bytes);

// Makes reads of the versions in the SQLite file at `path` break off at the row of version 1, as
// a database that fails halfway does: the rows before it still come. Of the other columns, only
// the time of creation is read through the fault.
bool breakSqliteReadsAtVersionOne(const QString &path);

// Takes the versions' table and their kept totals out of the SQLite file at `path`: every read
// of them fails.
bool removeSqliteVersions(const QString &path);

// Keeps the description as the next version of its id, now and without a limit, and returns that
// version's number, or nothing when it could not be kept.
std::optional<int> addVersion(DescriptionStore &store, const Description &description,
                              const Sender &sender = {});
