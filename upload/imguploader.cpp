// SPDX-License-Identifier: MIT
#include "imguploader.h"

#include "base/runcancel.h"
#include "formbody.h"
#include "refusalmessage.h"
#include "stallwatch.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <algorithm>
#include <cmath>
#include <memory>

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

QString linkProblem(const QString &link)
{
    for (const QChar c : link) {
        if (c.isSpace())
            return QStringLiteral("it holds white space");
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            return QStringLiteral("it holds a control character");
    }
    if (link.contains(u';'))
        return QStringLiteral("it holds \";\", which separates the links");
    if (link.contains(QStringLiteral("{splitter}")))
        return QStringLiteral("it holds \"{splitter}\", which separates the files");
    const QUrl url(link, QUrl::StrictMode);
    const QString scheme = url.scheme();
    if (!url.isValid() || (scheme != u"http" && scheme != u"https") || url.host().isEmpty())
        return QStringLiteral("it is not an http or https address");
    return {};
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
    if (!stalledFailure.isEmpty()) {
        failure = stalledFailure;
        return QString();
    }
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

    const std::unique_ptr<QNetworkReply> reply(manager.post(request, body));
    const StallWatch stall(*reply, stallSeconds);
    connect(reply.get(), &QNetworkReply::errorOccurred, &loop, &QEventLoop::quit);
    connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The reply is read as it comes, up to its bound; a reply that goes past it ends the wait,
    // and the link is looked for in what was read.
    reply->setReadBufferSize(64 * 1024);
    QByteArray replyHead;
    connect(reply.get(), &QNetworkReply::readyRead, &loop, [&replyHead, &reply, &loop] {
        replyHead += reply->read(std::max<qint64>(0, maxImageReplyBytes - replyHead.size()));
        if (replyHead.size() >= maxImageReplyBytes)
            loop.quit();
    });

    Q_EMIT uploadStarted();
    // Queued: a listener may handle events (the run's window does, inside setValue), and handling
    // them from within the reply's own signal now and then loses the reply's finished signal, so
    // the upload would wait for ever. Queued reports still arrive inside the wait below.
    connect(reply.get(), &QNetworkReply::uploadProgress, this, &ImgUploader::progress,
            Qt::QueuedConnection);

    waitUnlessCanceled(loop, cancel);

    // After a cancel, or a reply past its bound, the request is still under way; stop it before
    // the reply goes, so that nothing keeps sending in the background. Stopping makes the reply
    // report 0 of 0 sent, which is no progress of this upload. A reply that has failed is over
    // already: stopping it once more only makes the network layer complain.
    if (reply->isRunning() && reply->error() == QNetworkReply::NoError) {
        disconnect(reply.get(), nullptr, this, nullptr);
        disconnect(reply.get(), nullptr, &loop, nullptr);
        reply->abort();
    }
    QString result = findDirectLink(replyHead);
    failure.clear();
    if (!result.isEmpty()) {
        if (const QString problem = linkProblem(result); !problem.isEmpty()) {
            failure = QStringLiteral("%1 named a link unfit for the page: %2")
                          .arg(endpoint.authority(), problem);
            result.clear();
        }
    } else if (stall.hasStalled()) {
        failure = QStringLiteral("%1 moved fewer than %2 bytes in %3 s (the networkStallSeconds "
                                 "limit)")
                      .arg(endpoint.authority())
                      .arg(minBytesPerStallWindow)
                      .arg(stallSeconds);
        stalledFailure = failure;
    } else if (replyHead.size() >= maxImageReplyBytes) {
        failure = QStringLiteral("no link in the first %1 bytes of the reply, where it must be")
                      .arg(maxImageReplyBytes);
    } else if (!wasCanceled()) {
        failure = replyFailure(*reply, replyHead);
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
