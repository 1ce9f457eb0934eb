// SPDX-License-Identifier: MIT
#include "app/progresswindow.h"
#include "base/runcancel.h"
#include "submit/description.h"
#include "support/httppeer.h"

#include <QProgressDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>

using namespace Qt::StringLiterals;

// The cases share one window and its cancel, in this order: a cancel during the post, then a
// submission after it.
namespace {

// Checks that a canceled submission returns Canceled and logs no final address. A message handler
// put in front of the previous one collects the lines that begin with "Final url: ", so an empty
// finalUrlLines means that none was logged. The first case cancels through the dialog while the
// peer stalls, and the second submits again with the same cancel.
QStringList finalUrlLines;
QtMessageHandler passOn = nullptr;

void recordFinalUrl(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (message.startsWith(u"Final url: "_s))
        finalUrlLines.append(message);
    // Each message goes on to the handler that was installed before, so the test log still gets
    // it.
    passOn(type, context, message);
}

const QList<FileRecord> records{
    FileRecord{u"00112233445566778899aabbccddeeff"_s, u"L1"_s, u"a.avi"_s, u"R"_s}};
const QStringList links{u"S1"_s, u"S2"_s, u"S3"_s};

} // namespace

class CancelSubmissionTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { passOn = qInstallMessageHandler(recordFinalUrl); }
    void cleanupTestCase() { qInstallMessageHandler(passOn); }
    void cancelDuringTheWaitOpensNoPage();
    void submissionAfterACancelOpensNoPage();

private:
    QProgressDialog window{u"Generowanie miniaturek..."_s, u"Anuluj"_s, 1, 9};
    RunCancel cancel;
};

void CancelSubmissionTest::cancelDuringTheWaitOpensNoPage()
{
    setUpProgressWindow(window);
    wireCancel(window, cancel);
    HttpPeer peer;
    QVERIFY(peer.listen());
    peer.setResponder([this](const HttpPeer::Request &) {
        // The service never answers; the user gives up.
        QTimer::singleShot(0, &window, [this] { window.findChild<QPushButton *>()->click(); });
        HttpPeer::Reply stalled;
        stalled.stall = true;
        return stalled;
    });

    const Submission submission =
        submitDescription(records, links, u"http://127.0.0.1:%1"_s.arg(peer.port()), cancel);

    QCOMPARE(submission, Submission::Canceled);
    QVERIFY(window.wasCanceled());
    // One request shows that the cancel came after the form went out, not before.
    QCOMPARE(peer.requests().size(), 1);
    QCOMPARE(finalUrlLines, QStringList());
}

void CancelSubmissionTest::submissionAfterACancelOpensNoPage()
{
    // The cancel set by the case before must still hold, so this case fails when it is run by
    // itself.
    QVERIFY(cancel.isCanceled());

    // No peer is set up here: the cancel must decide the outcome, not a network error.
    QCOMPARE(submitDescription(records, links, u"http://127.0.0.1:9"_s, cancel),
             Submission::Canceled);
    QCOMPARE(finalUrlLines, QStringList());
}

QTEST_MAIN(CancelSubmissionTest)
#include "tst_cancel_submission.moc"
