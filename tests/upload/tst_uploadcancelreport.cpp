// SPDX-License-Identifier: MIT
#include "runwindow.h"
#include "support/httppeer.h"
#include "upload/imguploader.h"

#include <QEventLoop>
#include <QTest>
#include <QTimer>

// A progress report that finds the window cancelled must end the wait by itself, even where the
// window's own signal does not reach the run's cancel.
class TestUploadCancelReport : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void reportOnCancelledWindowEndsWait();
};

void TestUploadCancelReport::reportOnCancelledWindowEndsWait()
{
    const std::unique_ptr<QProgressDialog> window = makeRunWindow(nullptr);
    window->cancel();
    HttpPeer peer;
    QVERIFY(peer.listen());
    HttpPeer::Reply stall;
    stall.stall = true;
    peer.setReply(stall);
    // Should the report not end the wait, the peer answers after a while and the test fails; the
    // client resends a request whose connection was dropped, so the peer must answer it.
    bool peerGaveUp = false;
    QTimer::singleShot(60000, &peer, [&] {
        peerGaveUp = true;
        peer.setReply(HttpPeer::Reply{});
        peer.dropConnections();
    });
    RunCancel cancel;
    ImgUploader uploader(peer.url(QStringLiteral("/up.php")), cancel);
    showUploadProgress(*window, uploader, cancel);

    const QString link =
        uploader.upload(QByteArray(100000, 'p'), QStringLiteral("thumbs.png"),
                        QStringLiteral("image/png"), QStringLiteral("Wysylanie miniaturek..."));

    QVERIFY(!peerGaveUp);
    QVERIFY(link.isEmpty());
    QCOMPARE(window->labelText(), QStringLiteral("Wysylanie miniaturek..."));
    // The run is cancelled for good: a later wait returns at once.
    QVERIFY(uploader.wasCanceled());
    QEventLoop later;
    QTimer::singleShot(60000, &later, &QEventLoop::quit);
    QVERIFY(!waitUnlessCanceled(later, cancel));
}

QTEST_MAIN(TestUploadCancelReport)

#include "tst_uploadcancelreport.moc"
