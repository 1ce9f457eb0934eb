// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>

// The longest refusal message shown: a service's messages are one sentence; anything longer is
// cut, so that a box stays a box.
inline constexpr qsizetype maxRefusalMessageLength = 300;

// Whether a status is a refusal whose reply says why in the service's own words: too many
// requests (429) or no room to store (507).
bool isRefusalStatus(int status);

// The service's own words in a refusal's reply body, as one line of plain text: the first
// paragraph of an HTML message page (the whole text when it has none), with its tags dropped,
// its character references decoded and its white space and control characters folded to single
// spaces, cut to maxRefusalMessageLength characters. Only the body's first 16 KiB are read; empty
// when they say nothing.
QString refusalMessage(const QByteArray &body);
