// SPDX-License-Identifier: MIT
#pragma once

#include "descriptionform.h"
#include "descriptionstore.h"

#include <QByteArray>
#include <QString>

// The versions of the id a page belongs to, and the one it shows.
struct PageVersions
{
    QList<DescriptionVersion> all;
    int shown = 0;
};

// The version a page request asks for: the one given as "v" when asked and kept, otherwise the
// latest; nothing when the id has no versions or "v" names none of them.
std::optional<int> chosenVersion(const QList<DescriptionVersion> &versions, const QString &asked,
                                 bool wasAsked);

// The prepared page of a description: the file name as its title, the contact sheets, the
// screenshots, the reports, a BBCode block with a button that copies it, and links to the other
// versions of its id. Every value is escaped; links become images only when they are http(s)
// URLs.
QByteArray descriptionPage(const Description &description, const PageVersions &versions);

// The BBCode of a description: an [img] per http(s) sheet and screenshot link, then each report
// in a [code] block.
QString descriptionBBCode(const Description &description);

// The Content-Security-Policy of the prepared page: images from the web, the page's own style and
// copy script by their hashes, nothing else.
QByteArray descriptionPageSecurityPolicy();

// The page's one script, as it stands in the page.
QString descriptionPageScript();
