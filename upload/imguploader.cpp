// SPDX-License-Identifier: MIT
#include "imguploader.h"

#include "base/runcancel.h"
#include "formbody.h"
#include "refusalmessage.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <algorithm>
#include <cmath>
#include <memory>

void limitStall(QNetworkRequest &request, int stallSeconds)
{
    // The transfer timer starts again whenever a byte goes out or comes in, so a slow but moving
    // upload of a large sheet is never cut short.
    request.setTransferTimeout(stallSeconds * 1000);
}

bool hasStalled(const QNetworkReply &reply)
{
    return reply.error() == QNetworkReply::OperationCanceledError;
}

QUrl imageHostUploadUrl(const QString &host)
{
    return QUrl(QStringLiteral("http://%1/up.php").arg(host));
}

QString findDirectLink(const QByteArray &reply)
{
    const qsizetype zero = reply.indexOf('\0');
    const QString text = QString::fromLatin1(zero < 0 ? reply : reply.left(zero));
    // Without Unicode properties \s leaves out U+0085 and U+00A0, which the host may put there.
    static const QRegularExpression pattern(
        QStringLiteral("value=\"([^\"]*)\">\\s+Direct link to image"),
        QRegularExpression::UseUnicodePropertiesOption);
    const QRegularExpressionMatch match = pattern.match(text);
    return match.hasMatch() ? match.captured(1) : QString();
}

QString replyFailure(const QNetworkReply &reply, const QByteArray &body)
{
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && status.toInt() / 100 != 2) {
        const QString failure = QStringLiteral("HTTP status %1").arg(status.toInt());
        const QString message = isRefusalStatus(status.toInt()) ? refusalMessage(body) : QString();
        return message.isEmpty() ? failure : failure + QStringLiteral(": ") + message;
    }
    if (reply.error() != QNetworkReply::NoError)
        return QStringLiteral("network error: %1").arg(reply.errorString());
    if (status.isValid())
        return QStringLiteral("no link in the reply (HTTP status %1)").arg(status.toInt());
    return QStringLiteral("no reply");
}

std::optional<int> uploadPercent(qint64 sent, qint64 total)
{
    if (total <= 0)
        return std::nullopt;
    const double percent = std::trunc(static_cast<double>(sent) * 100.0 / total);
    return static_cast<int>(std::clamp(percent, -1.0, 101.0));
}

ImgUploader::ImgUploader(const QUrl &uploadEndpoint, const RunCancel &runCancel, int stall)
    : cancel(runCancel), endpoint(uploadEndpoint), stallSeconds(stall)
{}

QString ImgUploader::upload(const QByteArray &data, const QString &uploadName,
                            const QString &mimeType, const QString &label)
{
    labelText = label;
    const QString boundary = makeBoundary();
    QEventLoop loop;
    const QByteArray body = buildFormBody(boundary, data, uploadName, mimeType);

    // A manager per upload, so that no connection, cookie or cache carries over to the next.
    QNetworkAccessManager manager;
    connect(&manager, &QNetworkAccessManager::finished, &loop, &QEventLoop::quit);

    QNetworkRequest request(endpoint);
    request.setRawHeader("Content-Type", formContentType(boundary));
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    // The link is read from whatever the host answers first, a redirect's own page included.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    limitStall(request, stallSeconds);

    const std::unique_ptr<QNetworkReply> reply(manager.post(request, body));
    connect(reply.get(), &QNetworkReply::errorOccurred, &loop, &QEventLoop::quit);
    connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);

    Q_EMIT uploadStarted();
    // Queued: a listener may handle events (the run's window does, inside setValue), and handling
    // them from within the reply's own signal now and then loses the reply's finished signal, so
    // the upload would wait for ever. Queued reports still arrive inside the wait below.
    connect(reply.get(), &QNetworkReply::uploadProgress, this, &ImgUploader::progress,
            Qt::QueuedConnection);

    waitUnlessCanceled(loop, cancel);

    const QByteArray replyBody = reply->readAll();
    const QString result = findDirectLink(replyBody);
    failure = result.isEmpty() && !wasCanceled() ? replyFailure(*reply, replyBody) : QString();
    if (!failure.isEmpty() && hasStalled(*reply))
        failure = QStringLiteral("%1 moved no byte for %2 s (the networkStallSeconds limit)")
                      .arg(endpoint.authority())
                      .arg(stallSeconds);
    // After a cancel the loop returns with the request still under way; stop it before the
    // reply goes, so that nothing keeps sending in the background. Stopping makes the reply
    // report 0 of 0 sent, which is no progress of this upload.
    if (reply->isRunning()) {
        disconnect(reply.get(), &QNetworkReply::uploadProgress, this, &ImgUploader::progress);
        reply->abort();
    }
    // Reports still queued belong to this upload: show them now rather than during the next one.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    return result;
}

QString ImgUploader::lastFailure() const
{
    return failure;
}

bool ImgUploader::wasCanceled() const
{
    return cancel.isCanceled();
}

void ImgUploader::progress(qint64 sent, qint64 total)
{
    Q_EMIT progressed(uploadPercent(sent, total), labelText);
}
