// SPDX-License-Identifier: MIT
#include "app/progresswindow.h"

#include <QEventLoop>
#include <QProcess>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>

// Once a cancel has asked the application to exit, every later wait loop of the process returns
// at once; so each cancel case runs in a fresh copy of this test, started by the test itself.
static const char childVariable[] = "OPISGEN_PROGRESS_CHILD";

class ProgressWindowTest : public QObject
{
    Q_OBJECT

private slots:
    void setUpShowsTheRunWindow();
    void fullBarNeitherResetsNorHides();
    void cancelRequestEndsEveryWait_data();
    void cancelRequestEndsEveryWait();
};

static QString frameLabel(int n)
{
    return QStringLiteral("Generowanie miniaturki %1/9 (00:00:10)...").arg(n);
}

static QPushButton *cancelButton(const QProgressDialog &window)
{
    return window.findChild<QPushButton *>();
}

// What a user sees: the window at once, titled and labelled, 500 pixels wide, an empty bar and the
// "Anuluj" button; the bar then counts the nine frames from 0 % to 100 %.
void ProgressWindowTest::setUpShowsTheRunWindow()
{
    QProgressDialog window(QStringLiteral("Generowanie miniaturek..."), QStringLiteral("Anuluj"), 1,
                           9);

    setUpProgressWindow(window);

    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.windowTitle(), QStringLiteral("Generowanie miniaturek..."));
    QCOMPARE(window.labelText(), QStringLiteral("Generowanie miniaturek..."));
    QVERIFY(cancelButton(window));
    QVERIFY(cancelButton(window)->isVisible());
    QCOMPARE(cancelButton(window)->text(), QStringLiteral("Anuluj"));
    QCOMPARE(window.width(), 500);
    const QProgressBar *bar = window.findChild<QProgressBar *>();
    QVERIFY(bar);
    QCOMPARE(bar->text(), QString());

    wireCancel(window);
    const QList<std::pair<int, QString>> shown{
        {1, QStringLiteral("0%")}, {5, QStringLiteral("50%")}, {9, QStringLiteral("100%")}};
    for (const auto &[frame, text] : shown) {
        QVERIFY(reportProgress(window, frame, frameLabel(frame)));
        QCOMPARE(bar->text(), text);
    }
}

void ProgressWindowTest::fullBarNeitherResetsNorHides()
{
    QProgressDialog window(QStringLiteral("Generowanie miniaturek..."), QStringLiteral("Anuluj"), 1,
                           9);
    setUpProgressWindow(window);
    wireCancel(window);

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

    if (!qEnvironmentVariableIsSet(childVariable)) {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(childVariable), QStringLiteral("1"));
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("cancelRequestEndsEveryWait:") +
                     QString::fromLatin1(QTest::currentDataTag())});
        QVERIFY(child.waitForFinished(120000));
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 child.readAll().constData());
        return;
    }

    QProgressDialog window(QStringLiteral("Generowanie miniaturek..."), QStringLiteral("Anuluj"), 1,
                           9);
    setUpProgressWindow(window);
    wireCancel(window);
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(reportProgress(window, 1, frameLabel(1)));
    QPushButton *button = cancelButton(window);

    if (request == u"queued click") {
        const QPointF centre = QRectF(button->rect()).center();
        const QPointF global = button->mapToGlobal(centre);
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
            QVERIFY(QTest::qWaitForWindowActive(&window));
        }
        // The request arrives while a network wait runs: that wait must end at once.
        QEventLoop runningWait;
        QTimer::singleShot(0, &window, [&] {
            if (request == u"button")
                QTest::mouseClick(button, Qt::LeftButton);
            else if (request == u"escape")
                QTest::keyClick(&window, Qt::Key_Escape);
            else
                window.close();
        });
        QTimer::singleShot(5000, &runningWait, [&runningWait] { runningWait.exit(42); });
        QVERIFY(runningWait.exec() != 42);
        QVERIFY(window.wasCanceled());
        QVERIFY(window.isHidden());
    }

    const bool goesOn = reportProgress(window, 2, frameLabel(2));

    QCOMPARE(goesOn, !cancels);
    QCOMPARE(window.wasCanceled(), cancels);
    QCOMPARE(window.isHidden(), cancels);
    QCOMPARE(window.labelText(), frameLabel(2));
    QEventLoop laterWait;
    QTimer::singleShot(100, &laterWait, [&laterWait] { laterWait.exit(42); });
    QCOMPARE(laterWait.exec() == 42, !cancels);
}

QTEST_MAIN(ProgressWindowTest)
#include "tst_progresswindow.moc"
