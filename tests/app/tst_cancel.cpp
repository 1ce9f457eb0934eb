// SPDX-License-Identifier: MIT
#include "app/progresswindow.h"
#include "base/runcancel.h"
#include "submit/description.h"
#include "submit/screenshots.h"
#include "support/httppeer.h"
#include "upload/imguploader.h"

#include <QBuffer>
#include <QEventLoop>
#include <QImage>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>

using namespace Qt::StringLiterals;

// A cancel at each wait of the run that sends something: whichever way it comes, the wait ends
// at once, the step answers that it was cancelled, its request does not go on behind the run's
// back, nothing more is sent, no page is opened and every later wait returns at once.
namespace {

// The steps that wait for a reply of a host.
enum class Step
{
    ThumbnailUpload,
    ScreenshotUploads,
    DescriptionPost
};

enum class CancelBy
{
    // The user presses "Anuluj" once the peer has the whole request and stalls.
    PressWhileStalled,
    // The window was cancelled without its signal reaching the run's cancel; the upload's
    // progress report must find that out by itself.
    ReportOnCancelledWindow,
    // The run was cancelled before the step: the step returns at once.
    EarlierCancel,
};

const QString thumbnailLabel = u"Wysylanie miniaturek..."_s;

QStringList finalUrlLines;
QtMessageHandler passOn = nullptr;

void recordFinalUrl(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (message.startsWith(u"Final url: "_s))
        finalUrlLines.append(message);
    passOn(type, context, message);
}

QByteArray smallJpeg()
{
    QImage frame(32, 24, QImage::Format_RGB32);
    frame.fill(Qt::darkCyan);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    frame.save(&buffer, "JPG");
    return jpeg;
}

struct Outcome
{
    QStringList links;
    bool canceled = false;
};

// Runs the step as the run does, its uploads shown in the window.
Outcome runStep(Step step, const HttpPeer &peer, QProgressDialog &window, RunCancel &cancel)
{
    if (step == Step::DescriptionPost) {
        const QList<FileRecord> records{
            FileRecord{u"00112233445566778899aabbccddeeff"_s, u"L1"_s, u"a.avi"_s, u"R"_s}};
        const Submission submission =
            submitDescription(records, {u"S1"_s, u"S2"_s, u"S3"_s},
                              u"http://127.0.0.1:%1"_s.arg(peer.port()), cancel);
        return {{}, submission == Submission::Canceled};
    }
    ImgUploader uploader(peer.url(u"/up.php"_s), cancel);
    showUploadProgress(window, uploader, cancel);
    if (step == Step::ThumbnailUpload) {
        const QString link = uploader.upload(QByteArray(100000, 'p'), u"thumbs.png"_s,
                                             u"image/png"_s, thumbnailLabel);
        return {{link}, uploader.wasCanceled()};
    }
    RandomGenerator random(1);
    const QStringList links = uploadScreenshots(
        pickScreenshots(ScreenshotCandidates(QList<QByteArray>(5, smallJpeg())), random), uploader);
    return {links, uploader.wasCanceled()};
}

} // namespace

Q_DECLARE_METATYPE(Step)
Q_DECLARE_METATYPE(CancelBy)

class CancelTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { passOn = qInstallMessageHandler(recordFinalUrl); }
    void cleanupTestCase() { qInstallMessageHandler(passOn); }
    void cancelEndsTheStep_data();
    void cancelEndsTheStep();
};

void CancelTest::cancelEndsTheStep_data()
{
    QTest::addColumn<Step>("step");
    QTest::addColumn<CancelBy>("cancelBy");
    // The peer answers the requests before this one with a link and stalls from it on.
    QTest::addColumn<int>("stalledRequest");
    QTest::addColumn<QStringList>("links");
    // How many whole requests reach the peer; -1 where a report may end the upload before its
    // body is all out.
    QTest::addColumn<int>("requests");

    QTest::newRow("thumbnail upload, pressed")
        << Step::ThumbnailUpload << CancelBy::PressWhileStalled << 1 << QStringList{QString()} << 1;
    QTest::newRow("thumbnail upload, report on a cancelled window")
        << Step::ThumbnailUpload << CancelBy::ReportOnCancelledWindow << 1 << QStringList{QString()}
        << -1;
    QTest::newRow("thumbnail upload after a cancel")
        << Step::ThumbnailUpload << CancelBy::EarlierCancel << 1 << QStringList{QString()} << 0;
    // The first screenshot has its link; the rest are not sent.
    QTest::newRow("second screenshot upload, pressed")
        << Step::ScreenshotUploads << CancelBy::PressWhileStalled << 2
        << QStringList{u"http://img.test/0.jpg"_s, QString()} << 2;
    QTest::newRow("screenshot uploads after a cancel")
        << Step::ScreenshotUploads << CancelBy::EarlierCancel << 1 << QStringList{QString()} << 0;
    QTest::newRow("description post, pressed")
        << Step::DescriptionPost << CancelBy::PressWhileStalled << 1 << QStringList() << 1;
    QTest::newRow("description post after a cancel")
        << Step::DescriptionPost << CancelBy::EarlierCancel << 1 << QStringList() << 0;
}

void CancelTest::cancelEndsTheStep()
{
    QFETCH(Step, step);
    QFETCH(CancelBy, cancelBy);
    QFETCH(int, stalledRequest);
    QFETCH(QStringList, links);
    QFETCH(int, requests);

    finalUrlLines.clear();
    // The run's one window, made as the run makes it.
    QProgressDialog window;
    setUpProgressWindow(window);
    RunCancel cancel;
    if (cancelBy == CancelBy::ReportOnCancelledWindow)
        window.cancel();
    else
        wireCancel(window, cancel);
    if (cancelBy == CancelBy::EarlierCancel) {
        window.findChild<QPushButton *>()->click();
        QVERIFY(cancel.isCanceled());
    }
    const QString labelBefore = window.labelText();
    const int valueBefore = window.value();

    HttpPeer peer;
    QVERIFY(peer.listen());
    bool pressed = false;
    peer.setResponder([&](const HttpPeer::Request &) {
        if (peer.requests().size() < stalledRequest)
            return HttpPeer::linkPage("http://img.test/" +
                                      QByteArray::number(peer.requests().size() - 1) + ".jpg");
        if (cancelBy == CancelBy::PressWhileStalled)
            QTimer::singleShot(0, &window, [&] {
                pressed = true;
                window.findChild<QPushButton *>()->click();
            });
        HttpPeer::Reply stalled;
        stalled.stall = true;
        return stalled;
    });
    // Should the cancel not end the wait, the peer answers after a while and the test fails; the
    // client resends a request whose connection was dropped, so the peer must answer it.
    bool peerGaveUp = false;
    QTimer::singleShot(60000, &peer, [&] {
        peerGaveUp = true;
        peer.setReply(HttpPeer::Reply{});
        peer.dropConnections();
    });

    const Outcome outcome = runStep(step, peer, window, cancel);

    QVERIFY(!peerGaveUp);
    QVERIFY(outcome.canceled);
    QCOMPARE(outcome.links, links);
    if (requests >= 0)
        QCOMPARE(peer.requests().size(), requests);
    QCOMPARE(finalUrlLines, QStringList());
    switch (cancelBy) {
    case CancelBy::PressWhileStalled:
        QVERIFY(pressed);
        QVERIFY(window.wasCanceled());
        QVERIFY(window.isHidden());
        break;
    case CancelBy::ReportOnCancelledWindow:
        QCOMPARE(window.labelText(), thumbnailLabel);
        break;
    case CancelBy::EarlierCancel:
        // No progress report came.
        QCOMPARE(window.labelText(), labelBefore);
        QCOMPARE(window.value(), valueBefore);
        break;
    }
    // The request does not go on behind the run's back: its connection is closed.
    QTRY_COMPARE_WITH_TIMEOUT(peer.openConnections(), 0, 30000);
    // The run is cancelled for good: a later wait returns at once.
    QEventLoop later;
    QTimer::singleShot(60000, &later, &QEventLoop::quit);
    QVERIFY(!waitUnlessCanceled(later, cancel));
}

QTEST_MAIN(CancelTest)
#include "tst_cancel.moc"
