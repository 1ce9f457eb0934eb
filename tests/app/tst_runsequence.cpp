// SPDX-License-Identifier: MIT
#include "runbench.h"
#include "support/uploadform.h"

#include <QCryptographicHash>
#include <QTest>

namespace {

// What the peer was sent, in order: each request's target, and the file name of an upload.
QStringList uploadNames(const QList<HttpPeer::Request> &requests)
{
    QStringList names;
    for (const HttpPeer::Request &request : requests) {
        const std::optional<ImageUpload> upload = readImageUpload(request);
        names.append(
            QString::fromLatin1(request.target) +
            (upload ? QLatin1Char(' ') + QString::fromUtf8(upload->uploadName) : QString()));
    }
    return names;
}

// One step of the window as the run shows it: the range, then the value, then the label.
struct Step
{
    QString range;
    int value;
    QString label;
};

// The rows a window shows for those steps: each step sets its value before its label, so a new
// value first appears under the label before it. A step that changes nothing repeats a row.
QStringList rowsOf(const QList<Step> &steps)
{
    QStringList rows;
    QString label;
    for (const Step &step : steps) {
        if (!label.isNull())
            rows.append(QStringLiteral("%1 | %2 | %3").arg(step.range).arg(step.value).arg(label));
        label = step.label;
        rows.append(QStringLiteral("%1 | %2 | %3").arg(step.range).arg(step.value).arg(label));
    }
    return rows;
}

// The steps of one file: nine frames at those times, nine cells, the sheet's upload.
QList<Step> fileSteps(const QStringList &frameTimes)
{
    QList<Step> steps;
    for (int n = 1; n <= 9; ++n)
        steps.append(
            {QStringLiteral("1..9"), n,
             QStringLiteral("Generowanie miniaturki %1/9 (%2)...").arg(n).arg(frameTimes[n - 1])});
    for (int n = 1; n <= 9; ++n)
        steps.append(
            {QStringLiteral("1..9"), n, QStringLiteral("Skalowanie miniaturek (%1/9)...").arg(n)});
    steps.append({QStringLiteral("0..100"), 100, QStringLiteral("Wysylanie miniaturek...")});
    return steps;
}

} // namespace

class RunSequenceTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void twoFileRunShowsEveryStep();
    void runEnds_data();
    void runEnds();
    void fileOverTheToolLimitIsLeftOut_data();
    void fileOverTheToolLimitIsLeftOut();
};

void RunSequenceTest::twoFileRunShowsEveryStep()
{
    RunBench bench(Fault::None);

    const int exitCode = bench.run({QStringLiteral("first.mkv"), QStringLiteral("second.mkv")});

    QCOMPARE(exitCode, 0);
    // 10 s of play: a frame every second. 150 s: every 15 s.
    const QList<Step> steps =
        QList<Step>{{QStringLiteral("1..9"), 0, QStringLiteral("Generowanie miniaturek...")}} +
        fileSteps(
            {QStringLiteral("00:00:01"), QStringLiteral("00:00:02"), QStringLiteral("00:00:03"),
             QStringLiteral("00:00:04"), QStringLiteral("00:00:05"), QStringLiteral("00:00:06"),
             QStringLiteral("00:00:07"), QStringLiteral("00:00:08"), QStringLiteral("00:00:09")}) +
        fileSteps(
            {QStringLiteral("00:00:15"), QStringLiteral("00:00:30"), QStringLiteral("00:00:45"),
             QStringLiteral("00:01:00"), QStringLiteral("00:01:15"), QStringLiteral("00:01:30"),
             QStringLiteral("00:01:45"), QStringLiteral("00:02:00"), QStringLiteral("00:02:15")}) +
        QList<Step>{{QStringLiteral("0..100"), 100, QStringLiteral("Wysylanie zrzutu 1/3...")},
                    {QStringLiteral("0..100"), 100, QStringLiteral("Wysylanie zrzutu 2/3...")},
                    {QStringLiteral("0..100"), 100, QStringLiteral("Wysylanie zrzutu 3/3...")}};
    const QStringList shown = settledRows(bench.log.rows());
    QVERIFY2(shown == settledRows(rowsOf(steps)), qPrintable(shown.join(QLatin1Char('\n'))));
    QCOMPARE(uploadNames(bench.peer.requests()),
             QStringList({QStringLiteral("/up.php thumbs.png"),
                          QStringLiteral("/up.php thumbs.png"), QStringLiteral("/up.php scr0.jpg"),
                          QStringLiteral("/up.php scr1.jpg"), QStringLiteral("/up.php scr2.jpg"),
                          QStringLiteral("/generator/prepare.php")}));
    // The page is named after the first file's bytes.
    const QByteArray id = QCryptographicHash::hash("00:00:10.00", QCryptographicHash::Md5).toHex();
    QCOMPARE(bench.browser.opened, QList<QUrl>{bench.peer.url(QStringLiteral("/generator/?id=") +
                                                              QString::fromLatin1(id))});
    QCOMPARE(bench.boxes, QStringList());
}

void RunSequenceTest::runEnds_data()
{
    QTest::addColumn<QStringList>("videos");
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<QStringList>("sent");
    QTest::addColumn<QString>("lastRow");

    const QStringList both = {QStringLiteral("first.mkv"), QStringLiteral("second.mkv")};
    const QString failed = QStringLiteral("Blad: Nie udalo sie uruchomic programu %1 albo nie "
                                          "skonczyl on pracy w ciagu 30 s. | VIDEOS/second.mkv");
    const QString firstSheet = QStringLiteral("/up.php thumbs.png");
    QTest::newRow("second file's grabs cannot start")
        << both << Fault::SecondFileGrabsCannotStart << 2
        << QStringList{failed.arg(QStringLiteral("ffmpeg"))} << QStringList{firstSheet}
        << QStringLiteral("0..100 | 100 | Wysylanie miniaturek...");
    QTest::newRow("second file's report cannot start")
        << both << Fault::SecondFileReportCannotStart << 2
        << QStringList{failed.arg(QStringLiteral("mediainfo"))} << QStringList{firstSheet}
        << QStringLiteral("0..100 | 100 | Wysylanie miniaturek...");
    QTest::newRow("every path missing")
        << QStringList{QStringLiteral("gone.mkv"), QStringLiteral("gone too.mkv")} << Fault::None
        << 2
        << QStringList{QStringLiteral("Blad: Nie udalo sie przetworzyc zadnego z podanych plikow. "
                                      "| VIDEOS/gone.mkv (nie istnieje)\n"
                                      "VIDEOS/gone too.mkv (nie istnieje)")}
        << QStringList() << QStringLiteral("1..9 | 0 | Generowanie miniaturek...");
    // The click is handled when the next cell is shown; its label is not shown any more.
    QTest::newRow("cancel while drawing")
        << QStringList{QStringLiteral("first.mkv")} << Fault::CancelWhileDrawing << 1
        << QStringList() << QStringList()
        << QStringLiteral("1..9 | 4 | Skalowanie miniaturek (3/9)...");
    QTest::newRow("cancel while the description is sent")
        << both << Fault::CancelWhileDescriptionIsSent << 1 << QStringList()
        << QStringList{firstSheet,
                       firstSheet,
                       QStringLiteral("/up.php scr0.jpg"),
                       QStringLiteral("/up.php scr1.jpg"),
                       QStringLiteral("/up.php scr2.jpg"),
                       QStringLiteral("/generator/prepare.php")}
        << QStringLiteral("0..100 | 100 | Wysylanie zrzutu 3/3...");
}

void RunSequenceTest::runEnds()
{
    QFETCH(QStringList, videos);
    QFETCH(Fault, fault);
    QFETCH(int, exitCode);
    QFETCH(QStringList, boxes);
    QFETCH(QStringList, sent);
    QFETCH(QString, lastRow);
    RunBench bench(fault);

    const int code = bench.run(videos);

    QCOMPARE(code, exitCode);
    QCOMPARE(bench.boxes, boxes.replaceInStrings(QStringLiteral("VIDEOS"), bench.dir.path()));
    QCOMPARE(uploadNames(bench.peer.requests()), sent);
    QCOMPARE(bench.log.rows().constLast(), lastRow);
    QVERIFY(bench.browser.opened.isEmpty());
}

void RunSequenceTest::fileOverTheToolLimitIsLeftOut_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::newRow("its duration probe") << Fault::SecondFileProbeHangs;
    QTest::newRow("its frame grabs") << Fault::SecondFileGrabsHang;
}

// The second file's turn yields the reason it was left out; the run goes on to the page of the
// first file alone, its screenshots drawn from the first file's frames, and ends with 3 after one
// box that names the file and the limit.
void RunSequenceTest::fileOverTheToolLimitIsLeftOut()
{
    QFETCH(Fault, fault);
    RunBench bench(fault);
    bench.limits.toolTimeLimitSeconds = 1;

    const int exitCode = bench.run({QStringLiteral("first.mkv"), QStringLiteral("second.mkv")});

    QCOMPARE(exitCode, 3);
    QCOMPARE(bench.boxes,
             QStringList{QStringLiteral("Blad: Strona zostala przygotowana bez tych plikow: | "
                                        "%1 (przekroczono limit czasu 1 s)")
                             .arg(bench.video(QStringLiteral("second.mkv")))});
    QCOMPARE(uploadNames(bench.peer.requests()),
             QStringList({QStringLiteral("/up.php thumbs.png"), QStringLiteral("/up.php scr0.jpg"),
                          QStringLiteral("/up.php scr1.jpg"), QStringLiteral("/up.php scr2.jpg"),
                          QStringLiteral("/generator/prepare.php")}));
    const QByteArray body = bench.peer.requests().constLast().body;
    QVERIFY(body.contains("first.mkv"));
    QVERIFY(!body.contains("second.mkv"));
    QCOMPARE(bench.browser.opened.size(), 1);
}

QTEST_MAIN(RunSequenceTest)
#include "tst_runsequence.moc"
