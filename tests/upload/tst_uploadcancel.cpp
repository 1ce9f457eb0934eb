// SPDX-License-Identifier: MIT
#include "runwindow.h"
#include "support/httppeer.h"
#include "upload/imguploader.h"

#include <QPointer>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

// The cases share one window and its cancel, in this order: a cancel during an upload, then an
// upload after it.
class TestUploadCancel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cancelWhilePeerStallsEndsUpload();
    void uploadAfterCancelReturnsAtOnce();

private:
    RunCancel cancel;
    std::unique_ptr<QProgressDialog> window = makeRunWindow(&cancel);
};

void TestUploadCancel::cancelWhilePeerStallsEndsUpload()
{
    // A peer that takes the whole request and never answers, so that only a cancel ends the wait.
    QTcpServer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost));
    QPointer<QTcpSocket> connection;
    QByteArray received;
    bool pressed = false;
    bool closedByClient = false;
    connect(&peer, &QTcpServer::newConnection, this, [&] {
        connection = peer.nextPendingConnection();
        connect(connection, &QTcpSocket::disconnected, this, [&] { closedByClient = true; });
        connect(connection, &QTcpSocket::readyRead, this, [&] {
            received += connection->readAll();
            if (pressed || !received.endsWith("--\r\n"))
                return;
            pressed = true;
            QTimer::singleShot(0, window.get(), [this] {
                QTest::mouseClick(window->findChild<QPushButton *>(), Qt::LeftButton);
            });
        });
    });
    // Should the cancel not end the wait, the peer gives up after a while and the test fails.
    bool peerGaveUp = false;
    QTimer::singleShot(60000, &peer, [&] {
        peerGaveUp = true;
        peer.close();
        if (connection)
            connection->abort();
    });
    ImgUploader uploader(QUrl(QStringLiteral("http://127.0.0.1:%1/up.php").arg(peer.serverPort())),
                         cancel);
    showUploadProgress(*window, uploader, cancel);

    const QString link =
        uploader.upload(QByteArray(100000, 'p'), QStringLiteral("thumbs.png"),
                        QStringLiteral("image/png"), QStringLiteral("Wysylanie miniaturek..."));

    QVERIFY(pressed);
    QVERIFY(!peerGaveUp);
    QVERIFY(link.isEmpty());
    QVERIFY(uploader.wasCanceled());
    QVERIFY(window->isHidden());
    // The request does not go on behind the run's back: its connection is closed.
    QTRY_VERIFY_WITH_TIMEOUT(closedByClient, 30000);
}

void TestUploadCancel::uploadAfterCancelReturnsAtOnce()
{
    HttpPeer peer;
    QVERIFY(peer.listen());
    peer.setReply(HttpPeer::linkPage("http://img.host/a.png"));
    ImgUploader uploader(peer.url(QStringLiteral("/up.php")), cancel);
    showUploadProgress(*window, uploader, cancel);
    window->setLabelText(QStringLiteral("Wysylanie miniaturek..."));

    const QString link =
        uploader.upload("jpg", QStringLiteral("scr0.jpg"), QStringLiteral("image/jpeg"),
                        QStringLiteral("Wysylanie zrzutu 1/3..."));

    QVERIFY(link.isEmpty());
    QVERIFY(uploader.wasCanceled());
    // No progress report came, so the label is still the one from before the upload.
    QCOMPARE(window->labelText(), QStringLiteral("Wysylanie miniaturek..."));
    QCOMPARE(window->minimum(), 0);
    QCOMPARE(window->maximum(), 100);
}

QTEST_MAIN(TestUploadCancel)

#include "tst_uploadcancel.moc"
