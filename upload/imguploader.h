// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <optional>

class QNetworkReply;
class QNetworkRequest;
class RunCancel;

// An upload or a post that moves no byte for this long has stalled and fails, unless the settings
// give another limit.
inline constexpr int defaultNetworkStallSeconds = 60;

// Makes the request fail once no byte has moved for that many seconds; the reply then ends with
// QNetworkReply::OperationCanceledError.
void limitStall(QNetworkRequest &request, int stallSeconds);

// Whether a reply that waited its whole time ended because no byte moved within the limit.
bool hasStalled(const QNetworkReply &reply);

// The upload address on an image host given as host[:port].
QUrl imageHostUploadUrl(const QString &host);

// The direct link named in an image host reply, or an empty text when there is none.
QString findDirectLink(const QByteArray &reply);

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
    // text when the reply names none or the run is cancelled (at once when it was already).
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
};
