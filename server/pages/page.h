// SPDX-License-Identifier: MIT
#pragma once

#include "server/descriptions/descriptionform.h"
#include "server/descriptions/descriptionstore.h"
#include "server/pages/pagewriter.h"

#include <QByteArray>
#include <QString>

// The versions of the id a page belongs to that it lists, and the one it shows.
struct PageVersions
{
    QList<DescriptionVersion> listed; // the latest, newest first, at most versionsPerPage
    int latest = 0;
    int shown = 0;
    bool hasOlder = false; // versions before the last listed one exist
    // The shown version when it is older than the listed ones, so that the page still says
    // which one it shows.
    std::optional<DescriptionVersion> shownOlder;
};

// The most bytes a description's page may have: four times the description's bytes (UTF-8, as
// decoded from the form) and 64 KiB. The laid-out page repeats each report (once shown, once in
// the BBCode), escapes it twice (a quote becomes six bytes) and adds markup per file, however
// short its entry; a description that would outgrow this gets its fields shown plainly instead.
qint64 pageByteLimit(const Description &description);

// How many files a description's page lays out at most: a person describes a few files at once,
// a season or a collection, never thousands. A description of more has its fields shown plainly
// (see pageByteLimit), so that a view costs what its bytes do, not what its count of entries does.
inline constexpr qsizetype laidOutFilesPerPage = 1000;

// The prepared page of a description, handed out in pieces as a client takes them: its title
// (the first file's name and how many more follow), links to the latest versions of its id and
// to the page of older ones, the screenshots, a section per file headed by its name with its
// contact sheet and report, and a BBCode block with a button that copies it. Every value is
// escaped; links become images only when they are http(s) URLs. The parts share the
// description's values rather than copy them.
PageWriter descriptionPageParts(const Description &description, const PageVersions &versions);

// The Content-Security-Policy of the prepared page: images from the web, the page's own style and
// copy script by their hashes, nothing else.
QByteArray descriptionPageSecurityPolicy();
