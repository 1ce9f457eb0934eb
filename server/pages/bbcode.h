// SPDX-License-Identifier: MIT
#pragma once

#include "server/descriptions/descriptionform.h"

#include <QString>
#include <functional>

// A text placed between BBCode tags with every tag-like "[" broken by a zero-width space, so it
// can neither close the tag it stands in nor open another; it reads the same.
QString bbcodeText(const QString &text);

// A link for [img]...[/img]: "[" and "]" percent-encoded, which a web server reads the same.
QString bbcodeLink(const QString &link);

// The BBCode of a description, handed out in pieces: an [img] per http(s) screenshot link, then
// per file its name in bold, its sheet as an [img] when it is an http(s) link and its report in
// a [code] block.
void writeBBCode(const Description &description, const std::function<void(const QString &)> &out);

// The same BBCode as one text.
QString descriptionBBCode(const Description &description);
