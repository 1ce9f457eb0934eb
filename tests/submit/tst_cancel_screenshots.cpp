// SPDX-License-Identifier: MIT
#include "app/progresswindow.h"
#include "base/runcancel.h"
#include "submit/screenshots.h"
#include "support/httppeer.h"
#include "upload/imguploader.h"

#include <QBuffer>
#include <QImage>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>

using namespace Qt::StringLiterals;

// Checks that a cancel in the middle of the screenshot uploads ends them. The local peer answers
// the first request with a link page and leaves the second one open, while a queued click on the
// dialog's button reaches the uploader through the shared cancel. The upload call must then return
// without going on to the third picture.
class CancelScreenshotsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cancelDuringAnUploadStopsTheScreenshots();
};

void CancelScreenshotsTest::cancelDuringAnUploadStopsTheScreenshots()
{
    QImage frame(32, 24, QImage::Format_RGB32);
    frame.fill(Qt::darkCyan);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    frame.save(&buffer, "JPG");
    // Five equal copies: fewer than four candidates would draw no screenshots, and seed 1 picks 0,
    // 2 and 3 of five, so a third upload would be due.
    const QList<QByteArray> candidates(5, jpeg);
    // Made as the run makes it: with the dialog's automatic reset, the upload's last progress
    // report, handled after the cancel, would clear the cancel.
    QProgressDialog window(u"Generowanie miniaturek..."_s, u"Anuluj"_s, 1, 9);
    setUpProgressWindow(window);
    RunCancel cancel;
    wireCancel(window, cancel);
    HttpPeer peer;
    QVERIFY(peer.listen());
    peer.setResponder([&](const HttpPeer::Request &) {
        if (peer.requests().size() == 1)
            return HttpPeer::linkPage("http://img.test/0.jpg");
        // The second upload stalls and the user gives up.
        QTimer::singleShot(0, &window, [&] { window.findChild<QPushButton *>()->click(); });
        HttpPeer::Reply stalled;
        stalled.stall = true;
        return stalled;
    });
    ImgUploader uploader(peer.url(u"/up.php"_s), cancel);
    showUploadProgress(window, uploader, cancel);
    RandomGenerator random(1);

    const QStringList links =
        uploadScreenshots(pickScreenshots(ScreenshotCandidates(candidates), random), uploader);

    // Two entries, not three: the interrupted upload leaves an empty link and the third is not
    // tried.
    QCOMPARE(links, (QStringList{u"http://img.test/0.jpg"_s, QString()}));
    QVERIFY(uploader.wasCanceled());
    QCOMPARE(peer.requests().size(), 2);
}

QTEST_MAIN(CancelScreenshotsTest)
#include "tst_cancel_screenshots.moc"
