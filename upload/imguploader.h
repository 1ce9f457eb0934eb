// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

class QNetworkReply;
class QNetworkRequest;
class QProgressDialog;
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

// Posts one image at a time to the image host at endpoint and reads back its direct link. A
// progress report that finds the dialog cancelled cancels the run, should the dialog's own signal
// not have done so.
class ImgUploader : public QObject
{
    Q_OBJECT

public:
    ImgUploader(QProgressDialog *dialog, const QUrl &endpoint, RunCancel &cancel,
                int stallSeconds = defaultNetworkStallSeconds);

    // Sends the image, showing label and progress in the dialog; returns the direct link, or an
    // empty text when the reply names none or the run is cancelled (at once when it was already).
    QString upload(const QByteArray &data, const QString &uploadName, const QString &mimeType,
                   const QString &label);

    // Why the last upload gave no link; empty after a link or a cancel.
    QString lastFailure() const;

    // Whether the run is cancelled; callers check it after every upload.
    bool wasCanceled() const;

private Q_SLOTS:
    void progress(qint64 sent, qint64 total);

private:
    QProgressDialog *dialog;
    RunCancel &cancel;
    QString labelText;
    QUrl endpoint;
    int stallSeconds;
    QString failure;
};
