// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

class QNetworkReply;
class QProgressDialog;

// The upload address on an image host given as host[:port].
QUrl imageHostUploadUrl(const QString &host);
// The same on the build's image host, OPISGEN_IMAGE_HOST.
QUrl imageHostUploadUrl();

// The direct link named in an image host reply, or an empty text when there is none.
QString findDirectLink(const QByteArray &reply);

// Why a finished reply gave no link: its HTTP status when not 2xx, the network error, or that the
// reply named no link.
QString replyFailure(const QNetworkReply &reply);

// Posts one image at a time to the image host and reads back its direct link.
class ImgUploader : public QObject
{
    Q_OBJECT

public:
    explicit ImgUploader(QProgressDialog *dialog, const QUrl &endpoint = imageHostUploadUrl());

    // Sends the image, showing label and progress in the dialog; returns the direct link, or an
    // empty text when the reply names none or the user cancelled.
    QString upload(const QByteArray &data, const QString &uploadName, const QString &mimeType,
                   const QString &label);

    // Why the last upload gave no link; empty after a link or a cancel.
    QString lastFailure() const;

    // Whether the user has cancelled; callers check it after every upload.
    bool wasCanceled() const;

private Q_SLOTS:
    void progress(qint64 sent, qint64 total);

private:
    QProgressDialog *dialog;
    QString labelText;
    QUrl endpoint;
    QString failure;
};
