// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>

// The text with &, <, >, " and ' written as character references, safe inside element content
// and inside quoted attribute values.
QString htmlEscape(const QString &text);

// The text escaped for element content (pre, textarea), where quotes need nothing: "<" always,
// and "&" only where it could start a character reference, before an ASCII letter or digit or
// "#" (`following` is the character after the text, for a text cut from a longer one). No
// character grows more than four times.
QString htmlContentEscape(QStringView text, QChar following = {});

// The bytes of the text in UTF-8 once escaped by htmlEscape or, when `content` is set, by
// htmlContentEscape: a page's size can be known before it is written.
qint64 escapedUtf8Size(QStringView text, bool content);

// Whether the text is an absolute http or https URL with a host: the only links shown as images.
bool isWebUrl(const QString &text);

// A page of the service's plain layout, in UTF-8: no style, the title in its head. Title and body
// are markup, so any text in them must be escaped already.
QByteArray plainPage(const QString &title, const QString &body);

// The reply to a stored upload. The link stands in the input's value and is followed by a line
// break, spaces and "Direct link to image", which is what the tool reads back.
QByteArray uploadReplyPage(const QString &link);

// A short page for a status other than success, never empty.
QByteArray messagePage(int status, const QString &message);

// The Content-Security-Policy of every page that has no script: nothing may load or run.
QByteArray strictContentSecurityPolicy();
