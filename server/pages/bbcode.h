// SPDX-License-Identifier: MIT
#pragma once

#include "server/descriptions/descriptionform.h"
#include "server/pages/pagefiles.h"
#include "server/pages/pagewriter.h"

#include <QList>
#include <QString>
#include <QStringView>

// A text placed between BBCode tags with every tag-like "[" broken by a zero-width space, so it
// can neither close the tag it stands in nor open another; it reads the same. `following` is the
// rest of the value when the text is cut from its start, which decides a "[" at the text's end.
QString bbcodeText(QStringView text, QStringView following = {});

// How many zero-width spaces bbcodeText adds to the text.
qsizetype bbcodeTagBreaks(QStringView text);

// A link for [img]...[/img]: "[" and "]" percent-encoded, which a web server reads the same.
QString bbcodeLink(const QString &link);

// The BBCode of a description with the given files, added to the page as text: an [img] per
// http(s) screenshot link, then per file its name in bold, its sheet as an [img] when it is an
// http(s) link and its report in a [code] block.
void writeBBCode(const Description &description, const QList<PageFile> &files, PageWriter &page);
