// SPDX-License-Identifier: MIT
#pragma once

#include "filerecord.h"
#include "upload/imguploader.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

class RunCancel;

// The address without a path of a description service given as host[:port].
QString descriptionServiceBase(const QString &host);

// The five form values, named after their keys.
struct DescriptionForm
{
    QString mi;
    QString th;
    QString fn;
    QString sc;
    QString id;
};

// The reports, sheet links and screenshot links as the form carries them, each report with only
// the file's name on its "Complete name" line.
DescriptionForm foldDescription(const QList<FileRecord> &records,
                                const QStringList &screenshotLinks);

// The text with every "{splitter}" in it made one that does not separate two reports; any other
// text as it is.
QString withSplitterNeutralised(const QString &text);

// The report with the folders dropped from the value of every "Complete name" line: the page is
// public, and the folders of a local path say who the user is. Every other line stays as it is.
QString reportWithFileNameOnly(const QString &mediaReport);

// "mi=...&th=...&fn=...&sc=...&id=..." with the first four percent-encoded and the id as it is.
QByteArray encodeDescriptionBody(const DescriptionForm &form);

QString pageAddress(const QString &serviceBase, const QString &id);

// Why the service did not take a post, from the reply's status and body: "HTTP 500", or for a
// refusal (429, 507) the service's own message after it: "HTTP 429: ...; sprobuj ponownie za 60 s".
QString refusalText(int status, const QByteArray &body);

// Why a post that moved fewer than minBytesPerStallWindow bytes in stallSeconds failed, naming the
// service's host and the limit.
QString stalledPostReason(const QString &serviceBase, int stallSeconds);

// Posts the body to serviceBase + "/generator/prepare.php" and waits for the reply, of whose body
// only the head is kept, for a refusal's message; a cancel of the run ends the wait at once, and so
// does a post that moves fewer than minBytesPerStallWindow bytes in a window of stallSeconds.
// Nothing when the service accepted it (HTTP 2xx), else why not, in plain-ASCII Polish: see
// refusalText, "blad sieci: ...", or stalledPostReason.
std::optional<QString> postDescription(const QByteArray &body, const QString &serviceBase,
                                       const RunCancel &cancel,
                                       int stallSeconds = defaultNetworkStallSeconds);

// Writes the "Final url: " debug line and opens the page in the browser, or shows its address in
// a warning box when no browser can be opened.
void openPageInBrowser(const QString &pageAddress);

enum class Submission
{
    Accepted,    // the page was handed to the browser, or its address shown in a box
    NotAccepted, // the service did not take it; a "Blad" box said so and nothing was opened
    Canceled,    // a cancel was seen before or during the post; nothing was opened
};

// Folds and posts the description, then hands the page to the browser when the service took it.
Submission submitDescription(const QList<FileRecord> &records, const QStringList &screenshotLinks,
                             const QString &serviceBase, const RunCancel &cancel,
                             int stallSeconds = defaultNetworkStallSeconds);
