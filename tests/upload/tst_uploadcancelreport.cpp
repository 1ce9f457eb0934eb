// SPDX-License-Identifier: MIT
#include "runwindow.h"
#include "support/httppeer.h"
#include "upload/imguploader.h"

#include <QEventLoop>
#include <QTest>
#include <QTimer>

// A progress report that finds the window cancelled must end the wait by itself, even where
// nothing else asks the application to exit. It runs in a process of its own for that reason.
class TestUploadCancelReport : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void reportOnCancelledWindowEndsWait();
};

void TestUploadCancelReport::reportOnCancelledWindowEndsWait()
{
    const std::unique_ptr<QProgressDialog> window = makeRunWindow(false);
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
    ImgUploader uploader(window.get(), peer.url(QStringLiteral("/up.php")));

    const QString link =
        uploader.upload(QByteArray(100000, 'p'), QStringLiteral("thumbs.png"),
                        QStringLiteral("image/png"), QStringLiteral("Wysylanie miniaturek..."));

    QVERIFY(!peerGaveUp);
    QVERIFY(link.isEmpty());
    QCOMPARE(window->labelText(), QStringLiteral("Wysylanie miniaturek..."));
    // The exit request stays: a later wait loop returns at once.
    QEventLoop later;
    QTimer::singleShot(60000, &later, &QEventLoop::quit);
    QCOMPARE(later.exec(), -1);
}

QTEST_MAIN(TestUploadCancelReport)

#include "tst_uploadcancelreport.moc"
