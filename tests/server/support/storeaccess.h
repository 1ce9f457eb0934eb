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

// Keeps the description as the next version of its id, now and without a limit, and returns that
// version's number, or nothing when it could not be kept.
std::optional<int> addVersion(DescriptionStore &store, const Description &description,
                              const Sender &sender = {});
