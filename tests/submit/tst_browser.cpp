// SPDX-License-Identifier: MIT
#include "base/runcancel.h"
#include "submit/description.h"
#include "support/httppeer.h"
#include "support/standintool.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace Qt::StringLiterals;

// The offscreen platform cannot open web addresses at all, so this runs on X11 (in its own Xvfb),
// where the desktop services look for xdg-open on PATH.
namespace {

struct BoxSeen
{
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    Qt::TextInteractionFlags interaction;
    // Stays false when the text label is not found, so a changed box cannot pass unnoticed.
    bool textOnOneLine = false;
    bool withinScreen = false;
};

// Dismisses every message box that comes up, noting what it showed, so that a box where none is
// expected fails the test instead of blocking it.
class BoxWatcher
{
public:
    BoxWatcher()
    {
        // A modal box runs an event loop of its own while its caller waits. The timer still fires
        // in that loop, which is how the box gets closed from within the same thread.
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const QList<QWidget *> windows = QApplication::topLevelWidgets();
            for (QWidget *window : windows) {
                auto *box = qobject_cast<QMessageBox *>(window);
                if (!box || !box->isVisible())
                    continue;
                // This is the object name Qt itself gives to the label with a message box's text.
                const auto *label = box->findChild<QLabel *>(u"qt_msgbox_label"_s);
                // The values follow the order of the fields in BoxSeen. A label lower than two
                // line heights holds a single line. Everything is read before the click, which
                // closes the box and so keeps it from being noted twice.
                seen.append({box->windowTitle(), box->text(), box->standardButtons(), box->icon(),
                             box->textInteractionFlags(),
                             label && label->height() < 2 * label->fontMetrics().lineSpacing(),
                             box->width() <= box->screen()->availableGeometry().width()});
                box->button(QMessageBox::Ok)->click();
            }
        });
        timer.start(20);
    }

    QList<BoxSeen> seen;

private:
    // Declared after the list, so it is destroyed first and cannot fire into a list that is
    // already gone.
    QTimer timer;
};

// Has no final slash, because the page path is appended with its own.
QString serviceBase(quint16 port)
{
    return u"http://127.0.0.1:%1"_s.arg(port);
}

} // namespace

class BrowserTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void withoutBrowserTheBoxGivesTheAddress();
    void browserGetsTheAddress();
    void submitDescriptionHandsThePageOver_data();
    void submitDescriptionHandsThePageOver();

private:
    QString openedAddress() const;

    QTemporaryDir withBrowser;
    QTemporaryDir withoutBrowser;
};

void BrowserTest::initTestCase()
{
    QVERIFY(withBrowser.isValid());
    QVERIFY(withoutBrowser.isValid());
    // The script writes its first argument to a file named after itself, xdg-open.url in the same
    // folder. printf adds no line break, so the content equals the address exactly.
    QVERIFY(writeStandInTool(withBrowser.filePath(u"xdg-open"_s),
                             u"printf '%s' \"$1\" > \"$0.url\"\n"_s));
    // Qt also looks for a browser in these variables, and one set on the machine would spoil the
    // test that needs none to be found.
    qunsetenv("BROWSER");
    qunsetenv("DEFAULT_BROWSER");
}

// Gives an empty string while nothing has been recorded, so callers can poll it until the script
// has run.
QString BrowserTest::openedAddress() const
{
    QFile recorded(withBrowser.filePath(u"xdg-open.url"_s));
    if (!recorded.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(recorded.readAll());
}

// First, because the desktop services keep the browser they found for the rest of the process.
void BrowserTest::withoutBrowserTheBoxGivesTheAddress()
{
    qputenv("PATH", withoutBrowser.path().toLocal8Bit());
    // A real page's address: the text is wider than a box wraps it at.
    const QString address =
        u"http://127.0.0.1:18765/generator/?id=0123456789abcdef0123456789abcdef"_s;
    BoxWatcher watcher;
    // Not only silences the message: Qt Test fails the test if it does not arrive.
    QTest::ignoreMessage(QtDebugMsg, "Final url: " + address.toLatin1());

    openPageInBrowser(address);

    QCOMPARE(watcher.seen.size(), 1);
    const BoxSeen &box = watcher.seen.first();
    QCOMPARE(box.title, u"Blad"_s);
    QCOMPARE(box.text, u"Nie udalo sie otworzyc przegladarki, przejdz pod ten adres: "_s + address);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(box.icon, QMessageBox::Warning);
    // The address is of use only if it can be copied, so the text must be selectable by mouse and
    // by keyboard.
    QCOMPARE(box.interaction, Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Wrapped, the address would break after its "http://" or its "?".
    QVERIFY(box.textOnOneLine);
    QVERIFY(box.withinScreen);
}

void BrowserTest::browserGetsTheAddress()
{
    qputenv("PATH", withBrowser.path().toLocal8Bit());
    const QString address = u"http://127.0.0.1:18765/generator/?id=0123456789abcdef"_s;
    BoxWatcher watcher;
    QTest::ignoreMessage(QtDebugMsg, "Final url: " + address.toLatin1());

    openPageInBrowser(address);

    // The script runs as a separate process and may finish after the call returns, so the file is
    // polled for up to 30 seconds.
    QTRY_COMPARE_WITH_TIMEOUT(openedAddress(), address, 30000);
    QCOMPARE(watcher.seen.size(), 0);
    // A record left behind would make later tests see a page that was opened before them.
    QFile::remove(withBrowser.filePath(u"xdg-open.url"_s));
}

// An empty boxText marks the rows where the description is accepted. With refused set nothing
// listens on the port, so status and body go unused.
void BrowserTest::submitDescriptionHandsThePageOver_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<QString>("boxText");

    // The number stands in the title and the heading, the message in the paragraph. Only the
    // paragraph's words may appear in the box.
    const QByteArray page = "<!DOCTYPE html>\n<html><head><title>429</title></head>\n<body>\n"
                            "<h1>429</h1>\n<p>Za duzo wersji (najwiecej 20); sprobuj ponownie "
                            "za 3412 s</p>\n</body></html>\n";
    QTest::newRow("accepted") << 200 << QByteArray() << false << QString();
    QTest::newRow("created") << 201 << QByteArray() << false << QString();
    // The same page as in the 429 row, but for a 500 its words are left out and the code stands
    // alone.
    QTest::newRow("server error") << 500 << page << false
                                  << u"Nie udalo sie wyslac opisu (HTTP 500)."_s;
    // The redirect is not followed: it counts as a failure, and the peer sees a single request.
    QTest::newRow("redirect") << 302 << QByteArray() << false
                              << u"Nie udalo sie wyslac opisu (HTTP 302)."_s;
    QTest::newRow("too many: the service's own words")
        << 429 << page << false
        << u"Nie udalo sie wyslac opisu (HTTP 429: Za duzo wersji (najwiecej 20); sprobuj "
           "ponownie za 3412 s)."_s;
    // The entities turn back into <b>pelny</b>, which has to appear as typed characters and not as
    // bold text.
    QTest::newRow("no room: markup in the message stays text")
        << 507 << QByteArray("<p>&lt;b&gt;pelny&lt;/b&gt;</p>") << false
        << u"Nie udalo sie wyslac opisu (HTTP 507: <b>pelny</b>)."_s;
    // A long reply of blanks holds no message, so the box falls back to the code alone.
    QTest::newRow("too many, a reply of 8 MiB without words")
        << 429 << QByteArray(8 * 1024 * 1024, ' ') << false
        << u"Nie udalo sie wyslac opisu (HTTP 429)."_s;
    QTest::newRow("connection refused")
        << 0 << QByteArray() << true
        << u"Nie udalo sie wyslac opisu (blad sieci: Connection refused)."_s;
}

void BrowserTest::submitDescriptionHandsThePageOver()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, refused);
    QFETCH(QString, boxText);
    qputenv("PATH", withBrowser.path().toLocal8Bit());
    HttpPeer peer;
    QVERIFY(peer.listen());
    HttpPeer::Reply reply;
    reply.status = status;
    reply.body = body;
    peer.setReply(reply);
    quint16 port = peer.port();
    if (refused) {
        // Listening obtains a free port number, and the server closes at the end of this block.
        // The port is then known to refuse connections.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        port = closed.serverPort();
    }
    // The first record has no id, so the page address and the id sent must come from the second,
    // while fn is taken from the first.
    const QList<FileRecord> records{
        FileRecord{QString(), u"L1"_s, u"a.avi"_s, u"R1"_s},
        FileRecord{u"ffeeddccbbaa99887766554433221100"_s, u"L2"_s, u"b.avi"_s, u"R2"_s}};
    const RunCancel cancel;
    const QString page = serviceBase(port) + u"/generator/?id=ffeeddccbbaa99887766554433221100"_s;
    BoxWatcher watcher;
    const bool accepted = boxText.isEmpty();
    // The debug message tells the two outcomes apart: a page address when accepted, otherwise a
    // reason beginning with HTTP or the network error.
    if (accepted)
        QTest::ignoreMessage(QtDebugMsg, "Final url: " + page.toLatin1());
    else
        QTest::ignoreMessage(QtDebugMsg,
                             QRegularExpression(u"^Description not accepted: (HTTP|blad sieci)"_s));

    const Submission submission =
        submitDescription(records, {u"S1"_s, u"S2"_s, u"S3"_s}, serviceBase(port), cancel);

    if (accepted) {
        QCOMPARE(submission, Submission::Accepted);
        QTRY_COMPARE_WITH_TIMEOUT(openedAddress(), page, 30000);
        QCOMPARE(watcher.seen.size(), 0);
    } else {
        // No page was prepared: the user is told so instead of being sent to a missing page.
        QCOMPARE(submission, Submission::NotAccepted);
        QCOMPARE(watcher.seen.size(), 1);
        QCOMPARE(watcher.seen.first().title, u"Blad"_s);
        QCOMPARE(watcher.seen.first().text, boxText);
        // The record is removed after each row, so a file here could only come from this
        // submission.
        QVERIFY(!QFile::exists(withBrowser.filePath(u"xdg-open.url"_s)));
    }
    // Exactly one request is sent even after an error reply, so a failed submission is not
    // repeated.
    QCOMPARE(peer.requests().size(), refused ? 0 : 1);
    // Reports are joined with {splitter} and th with a semicolon between the entries, while in sc
    // each entry is followed by one, giving S1;S2;S3; with a separator at the end.
    if (!refused)
        QCOMPARE(peer.requests().first().body,
                 QByteArray("mi=R1%7Bsplitter%7DR2&th=L1%3BL2&fn=a.avi&sc=S1%3BS2%3BS3%3B"
                            "&id=ffeeddccbbaa99887766554433221100"));
    QFile::remove(withBrowser.filePath(u"xdg-open.url"_s));
}

// Message boxes are widgets, so this needs a full QApplication rather than the core one.
QTEST_MAIN(BrowserTest)
#include "tst_browser.moc"
