// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

struct Description;
class DescriptionStore;
class ImageStore;

// The names of the images of this service that a joined list of links points to ("/i/NAME").
QStringList linkedImageNames(const QString &links);

// Marks the images a description links as just used (ImageStore::keep), so that a prune running
// now keeps them; a submission is marked so before it is stored.
void keepLinkedImages(const ImageStore &images, const Description &description);

// What a prune removed.
struct PruneReport
{
    QStringList removed;
    qint64 bytesFreed = 0;
    bool complete = false; // every version's links were read; otherwise nothing was removed
};

// Removes the images that no version of any description links to and that were last written,
// uploaded again or linked before now - graceSeconds. Safe while instances serve: a submission
// marks the images it links (ImageStore::keep) before it is stored, and an image is removed only
// when no mark came before its removal (ImageStore::removeUnlessKept).
PruneReport pruneImages(ImageStore &images, DescriptionStore &descriptions, qint64 graceSeconds,
                        qint64 now);
