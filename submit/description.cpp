// SPDX-License-Identifier: MIT
#include "description.h"

#include "addressbox.h"
#include "base/runcancel.h"
#include "base/runreport.h"
#include "upload/refusalmessage.h"
#include "upload/stallwatch.h"

#include <QDebug>
#include <QDesktopServices>
#include <QEventLoop>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <algorithm>
#include <memory>

namespace {

// The part of a refused post's reply that is kept for its message.
constexpr qint64 maxReplyHeadBytes = 16 * 1024;

} // namespace

QString descriptionServiceBase(const QString &host)
{
    return QStringLiteral("http://") + host;
}

DescriptionForm foldDescription(const QList<FileRecord> &records,
                                const QStringList &screenshotLinks)
{
    DescriptionForm form;
    QStringList reports;
    QStringList sheetLinks;
    for (const FileRecord &record : records) {
        reports.append(withSplitterNeutralised(reportWithFileNameOnly(record.mediaReport)));
        sheetLinks.append(record.sheetLink);
        if (form.fn.isEmpty())
            form.fn = withSplitterNeutralised(record.fileName);
        if (form.id.isEmpty())
            form.id = record.fingerprint;
    }
    form.mi = reports.join(QStringLiteral("{splitter}"));
    form.th = sheetLinks.join(QLatin1Char(';'));
    // Unlike th, sc keeps the separator after its last link.
    for (const QString &link : screenshotLinks)
        form.sc += link + QLatin1Char(';');
    return form;
}

QString withSplitterNeutralised(const QString &text)
{
    // A zero-width space before the closing brace: the page shows the text as it was, and no
    // longer splits it as if a second file began there.
    QString neutralised = text;
    return neutralised.replace(QStringLiteral("{splitter}"), QStringLiteral("{splitter\u200B}"));
}

QString reportWithFileNameOnly(const QString &mediaReport)
{
    // Up to the last "/" of the line: mediainfo names the file as it was given, folders and all.
    static const QRegularExpression folders(QStringLiteral("^(Complete name *: )[^\\r\\n]*/"),
                                            QRegularExpression::MultilineOption);
    QString report = mediaReport;
    return report.replace(folders, QStringLiteral("\\1"));
}

QByteArray encodeDescriptionBody(const DescriptionForm &form)
{
    // The fingerprint is lowercase hex and goes out as it is.
    return "mi=" + QUrl::toPercentEncoding(form.mi) + "&th=" + QUrl::toPercentEncoding(form.th) +
           "&fn=" + QUrl::toPercentEncoding(form.fn) + "&sc=" + QUrl::toPercentEncoding(form.sc) +
           "&id=" + form.id.toLatin1();
}

QString pageAddress(const QString &serviceBase, const QString &id)
{
    return serviceBase + QStringLiteral("/generator/?id=") + id;
}

QString refusalText(int status, const QByteArray &body)
{
    const QString refusal = QStringLiteral("HTTP %1").arg(status);
    const QString message = isRefusalStatus(status) ? refusalMessage(body) : QString();
    return message.isEmpty() ? refusal : refusal + QStringLiteral(": ") + message;
}

QString stalledPostReason(const QString &serviceBase, int stallSeconds)
{
    return QStringLiteral("serwer %1 nie odpowiada albo odpowiada zbyt wolno: mniej niz %2 bajtow "
                          "w ciagu %3 s")
        .arg(QUrl(serviceBase).authority())
        .arg(minBytesPerStallWindow)
        .arg(stallSeconds);
}

std::optional<QString> postDescription(const QByteArray &body, const QString &serviceBase,
                                       const RunCancel &cancel, int stallSeconds)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(serviceBase + QStringLiteral("/generator/prepare.php")));
    request.setRawHeader("Content-Type", "application/x-www-form-urlencoded");
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    // The reply is never read; following a redirect would only send a second request.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);

    QEventLoop loop;
    const std::unique_ptr<QNetworkReply> reply(manager.post(request, body));
    const StallWatch stall(*reply, stallSeconds);
    QObject::connect(reply.get(), &QNetworkReply::errorOccurred, &loop, &QEventLoop::quit);
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Only the head of the reply can hold a refusal's message; the rest is read and dropped as
    // it comes, so a huge reply costs no memory.
    reply->setReadBufferSize(64 * 1024);
    QByteArray head;
    QObject::connect(reply.get(), &QNetworkReply::readyRead, &loop, [&head, &reply] {
        head += reply->read(std::max<qint64>(0, maxReplyHeadBytes - head.size()));
        reply->skip(reply->bytesAvailable());
    });
    waitUnlessCanceled(loop, cancel);
    // After a cancel the loop returns at once with the request still under way; it must not go
    // on in the background. A reply that ended in an error is over already.
    if (reply->isRunning() && reply->error() == QNetworkReply::NoError) {
        QObject::disconnect(reply.get(), nullptr, &loop, nullptr);
        reply->abort();
        return QStringLiteral("cancelled");
    }
    if (stall.hasStalled())
        return stalledPostReason(serviceBase, stallSeconds);
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && status.toInt() / 100 == 2)
        return std::nullopt;
    // Whatever of the body came was read as it came: a reply that has ended is closed.
    if (status.isValid())
        return refusalText(status.toInt(), head);
    return QStringLiteral("blad sieci: %1").arg(reply->errorString());
}

void openPageInBrowser(const QString &address)
{
    qDebug().noquote() << QStringLiteral("Final url: ") + address;
    if (QDesktopServices::openUrl(QUrl(address)))
        return;
    const QString text =
        QStringLiteral("Nie udalo sie otworzyc przegladarki, przejdz pod ten adres: ") + address;
    reportBox(text);
    AddressBox box(text);
    box.exec();
}

Submission submitDescription(const QList<FileRecord> &records, const QStringList &screenshotLinks,
                             const QString &serviceBase, const RunCancel &cancel, int stallSeconds)
{
    const DescriptionForm form = foldDescription(records, screenshotLinks);
    const std::optional<QString> refusal =
        postDescription(encodeDescriptionBody(form), serviceBase, cancel, stallSeconds);
    // A cancel ends the run here: a cancelled run opens no page.
    if (cancel.isCanceled())
        return Submission::Canceled;
    if (refusal) {
        // The page was not prepared, so the browser would only show an error.
        qDebug().noquote() << QStringLiteral("Description not accepted: ") + *refusal;
        // Plain text: the service's words are shown as they are, never as markup.
        const QString text = QStringLiteral("Nie udalo sie wyslac opisu (%1).").arg(*refusal);
        reportBox(text);
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Blad"), text, QMessageBox::Ok);
        box.setTextFormat(Qt::PlainText);
        box.exec();
        return Submission::NotAccepted;
    }
    openPageInBrowser(pageAddress(serviceBase, form.id));
    return Submission::Accepted;
}
