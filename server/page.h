// SPDX-License-Identifier: MIT
#pragma once

#include "descriptionform.h"

#include <QByteArray>
#include <QString>

// The prepared page of a description: the file name as its title, the contact sheets, the
// screenshots, the reports and a BBCode block with a button that copies it. Every value is
// escaped; links become images only when they are http(s) URLs.
QByteArray descriptionPage(const Description &description);

// The BBCode of a description: an [img] per http(s) sheet and screenshot link, then each report
// in a [code] block.
QString descriptionBBCode(const Description &description);

// The Content-Security-Policy of the prepared page: images from the web, the page's own style and
// copy script by their hashes, nothing else.
QByteArray descriptionPageSecurityPolicy();

// The page's one script, as it stands in the page.
QString descriptionPageScript();
