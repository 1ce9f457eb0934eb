// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <optional>

class QNetworkReply;
class RunCancel;

// An upload or a post that moves fewer than minBytesPerStallWindow bytes in this long has stalled
// and fails, unless the settings give another limit.
inline constexpr int defaultNetworkStallSeconds = 60;

// The most of an image host's reply that is read: its page names the link near its start, and a
// host that answers with more must not fill the memory. The link is looked for within it.
inline constexpr qint64 maxImageReplyBytes = 1024 * 1024;

// The upload address on an image host given as host[:port].
QUrl imageHostUploadUrl(const QString &host);

// The direct link named in an image host reply, or an empty text when there is none.
QString findDirectLink(const QByteArray &reply);

// What makes a link unfit for the page, whose fields join links with ";" and files with
// "{splitter}": anything but an http or https address, white space, a control character or one of
// those separators. Empty for a link that is fit.
QString linkProblem(const QString &link);

// Why a finished reply with this body gave no link: its HTTP status when not 2xx, followed by
// the service's own message for a refusal (429, 507), the network error, or that the reply named
// no link.
QString replyFailure(const QNetworkReply &reply, const QByteArray &body);

// How far an upload got in whole percent, or nothing while the size is unknown. Wild reports are
// clamped to -1..101 only so that they convert to int; a bar ignores values outside 0..100.
std::optional<int> uploadPercent(qint64 sent, qint64 total);

// Posts one image at a time to the image host at endpoint and reads back its direct link. It
// shows nothing itself: whoever shows the run's progress listens to its signals.
class ImgUploader : public QObject
{
    Q_OBJECT

public:
    ImgUploader(const QUrl &endpoint, const RunCancel &cancel,
                int stallSeconds = defaultNetworkStallSeconds);

    // Sends the image, reporting its progress under label; returns the direct link, or an empty
    // text when the reply names none, names one unfit for the page (see linkProblem) or the run
    // is cancelled (at once when it was already). Once an upload has stalled, every later one
    // fails at once with the same failure: the host is not waited on again.
    QString upload(const QByteArray &data, const QString &uploadName, const QString &mimeType,
                   const QString &label);

    // Why the last upload gave no link; empty after a link or a cancel.
    QString lastFailure() const;

    // Whether the run is cancelled; callers check it after every upload.
    bool wasCanceled() const;

Q_SIGNALS:
    // An upload starts: what follows is counted in percent.
    void uploadStarted();
    // A report of the upload under way: its percent (see uploadPercent) and its label. Reports
    // come from the wait's own loop, never from within the reply's signals, so a listener may
    // handle events.
    void progressed(std::optional<int> percent, const QString &label);

private Q_SLOTS:
    void progress(qint64 sent, qint64 total);

private:
    const RunCancel &cancel;
    QString labelText;
    QUrl endpoint;
    int stallSeconds;
    QString failure;
    // The failure of the upload that stalled; empty while none has.
    QString stalledFailure;
};
