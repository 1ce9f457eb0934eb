// SPDX-License-Identifier: MIT
#include "app/progresswindow.h"
#include "base/runcancel.h"
#include "thumbs/capture.h"

#include <QEventLoop>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>

// Runs the progress window through setup, counting and cancelling, using a real QProgressDialog.
// Each test prepares the window with setUpProgressWindow, ties it to a RunCancel with wireCancel,
// then drives it with reportProgress, whose result says whether the run goes on. The cancel tests
// also check that the RunCancel carries the request to waits: one in progress ends, and one begun
// later is refused.
class ProgressWindowTest : public QObject
{
    Q_OBJECT

private slots:
    void setUpShowsTheRunWindow();
    void fullBarNeitherResetsNorHides();
    void cancelRequestEndsEveryWait_data();
    void cancelRequestEndsEveryWait();
};

// The label the run shows after frame n of a file whose frames lie 10 s apart.
static QString frameLabel(int n)
{
    return captureLabel(n, 10.0);
}

static QPushButton *cancelButton(const QProgressDialog &window)
{
    // The dialog's cancel button is looked up by type, as QProgressDialog offers no getter for it.
    // The result is null if there is none.
    return window.findChild<QPushButton *>();
}

// What a user sees: the window at once, titled and labelled, 500 pixels wide, an empty bar and the
// "Anuluj" button; the bar then counts the nine frames from 0 % to 100 %.
void ProgressWindowTest::setUpShowsTheRunWindow()
{
    QProgressDialog window;

    setUpProgressWindow(window);

    // The test does not call show(), so this passes only if the setup has shown the window itself.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.windowTitle(), QStringLiteral("Generowanie miniaturek..."));
    QCOMPARE(window.labelText(), QStringLiteral("Generowanie miniaturek..."));
    QVERIFY(cancelButton(window));
    QVERIFY(cancelButton(window)->isVisible());
    QCOMPARE(cancelButton(window)->text(), QStringLiteral("Anuluj"));
    QCOMPARE(window.width(), 500);
    const QProgressBar *bar = window.findChild<QProgressBar *>();
    QVERIFY(bar);
    // QProgressBar gives no text while its value is below its minimum, so the empty text means
    // that counting has not begun.
    QCOMPARE(bar->text(), QString());

    RunCancel cancel;
    wireCancel(window, cancel);
    // The range starts at 1, so frame 1 is 0 % and the percentage is (frame - 1) / 8: frame 5
    // gives 4 / 8, or 50 %.
    const QList<std::pair<int, QString>> shown{
        {1, QStringLiteral("0%")}, {5, QStringLiteral("50%")}, {9, QStringLiteral("100%")}};
    for (const auto &[frame, text] : shown) {
        QVERIFY(reportProgress(window, frame, frameLabel(frame)));
        QCOMPARE(bar->text(), text);
    }
}

// By default QProgressDialog resets and hides itself on reaching its maximum. The run still needs
// the window after the ninth frame, so value, label and visibility must survive a full bar.
void ProgressWindowTest::fullBarNeitherResetsNorHides()
{
    QProgressDialog window;
    setUpProgressWindow(window);
    RunCancel cancel;
    wireCancel(window, cancel);

    for (int n = 1; n <= 9; ++n)
        QVERIFY(reportProgress(window, n, frameLabel(n)));

    QCOMPARE(window.value(), 9);
    QCOMPARE(window.labelText(), frameLabel(9));
    QVERIFY(window.isVisible());
    QVERIFY(!window.wasCanceled());
}

void ProgressWindowTest::cancelRequestEndsEveryWait_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<bool>("cancels");

    QTest::newRow("none") << "none" << false;
    QTest::newRow("button") << "button" << true;
    QTest::newRow("escape") << "escape" << true;
    QTest::newRow("window closed") << "close" << true;
    QTest::newRow("click queued while a tool runs") << "queued click" << true;
}

void ProgressWindowTest::cancelRequestEndsEveryWait()
{
    QFETCH(QString, request);
    QFETCH(bool, cancels);

    QProgressDialog window;
    setUpProgressWindow(window);
    RunCancel cancel;
    wireCancel(window, cancel);
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(reportProgress(window, 1, frameLabel(1)));
    QPushButton *button = cancelButton(window);

    if (request == u"queued click") {
        const QPointF centre = QRectF(button->rect()).center();
        const QPointF global = button->mapToGlobal(centre);
        // Posted, not sent, so the click stays in the queue as it would while the program is busy.
        // Qt takes ownership of posted events, hence the plain new.
        QCoreApplication::postEvent(button, new QMouseEvent(QEvent::MouseButtonPress, centre,
                                                            global, Qt::LeftButton, Qt::LeftButton,
                                                            Qt::NoModifier));
        QCoreApplication::postEvent(button,
                                    new QMouseEvent(QEvent::MouseButtonRelease, centre, global,
                                                    Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
        // Nothing handles the click until the next value update.
        QVERIFY(!window.wasCanceled());
    } else if (request != u"none") {
        if (request == u"escape") {
            window.activateWindow();
            // A shortcut key acts only in the active window, so the Escape press has to wait for
            // activation.
            QVERIFY(QTest::qWaitForWindowActive(&window));
        }
        // The request arrives while a network wait runs: that wait must end at once.
        QEventLoop runningWait;
        // A zero timer fires once an event loop runs, which places the request inside the wait
        // below and not before it.
        QTimer::singleShot(0, &window, [&] {
            if (request == u"button")
                QTest::mouseClick(button, Qt::LeftButton);
            else if (request == u"escape")
                QTest::keyClick(&window, Qt::Key_Escape);
            else
                window.close();
        });
        bool timedOut = false;
        // Turns a wait that ignores the request into a failure instead of a hang. With the loop as
        // context, the timer is dropped when the loop goes, so it cannot touch timedOut
        // afterwards.
        QTimer::singleShot(5000, &runningWait, [&] {
            timedOut = true;
            runningWait.quit();
        });
        QVERIFY(!waitUnlessCanceled(runningWait, cancel));
        QVERIFY(!timedOut);
        QVERIFY(window.wasCanceled());
        QVERIFY(window.isHidden());
    }

    // For the queued click this update is what handles the posted events, so the same call must
    // already report the cancel.
    const bool goesOn = reportProgress(window, 2, frameLabel(2));

    QCOMPARE(goesOn, !cancels);
    QCOMPARE(window.wasCanceled(), cancels);
    QCOMPARE(window.isHidden(), cancels);
    // The label is set even on a cancelled run, though the window is hidden by then.
    QCOMPARE(window.labelText(), frameLabel(2));
    QCOMPARE(cancel.isCanceled(), cancels);
    QEventLoop laterWait;
    QTimer::singleShot(100, &laterWait, &QEventLoop::quit);
    // A cancel is lasting: a wait begun after it returns false. Without one, the 100 ms timer ends
    // the loop and the result is true.
    QCOMPARE(waitUnlessCanceled(laterWait, cancel), !cancels);
}

QTEST_MAIN(ProgressWindowTest)
#include "tst_progresswindow.moc"
