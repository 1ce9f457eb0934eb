// SPDX-License-Identifier: MIT
#include "thumbs/hdrtosdr.h"

#include <QTest>
#include <algorithm>

// HDR frames shown as SDR BT.709: the transfer functions against their published values, the
// tone curve's shape, and whole pixels through the looked-up conversion.
class HdrToSdrTest : public QObject
{
    Q_OBJECT

private slots:
    void pqMatchesItsTable_data();
    void pqMatchesItsTable();
    void hlgMatchesItsTable_data();
    void hlgMatchesItsTable();
    void toneCurveKeepsMidtonesAndRollsOffHighlights();
    void greysBecomeSdrGreys_data();
    void greysBecomeSdrGreys();
    void saturatedColoursKeepTheirHue_data();
    void saturatedColoursKeepTheirHue();
    void sdrFramesAreLeftAlone();
};

namespace {

QImage onePixel(QRgb colour)
{
    QImage image(1, 1, QImage::Format_RGB32);
    image.setPixel(0, 0, colour);
    return image;
}

QRgb converted(QRgb colour, HdrSignal signal)
{
    QImage image = onePixel(colour);
    convertToSdr(image, signal);
    return image.pixel(0, 0);
}

} // namespace

// SMPTE ST 2084's signal for common levels (BT.2100, BT.2408's table of reference levels).
void HdrToSdrTest::pqMatchesItsTable_data()
{
    QTest::addColumn<double>("signal");
    QTest::addColumn<double>("nits");

    QTest::newRow("black") << 0.0 << 0.0;
    QTest::newRow("1 cd/m2") << 0.1499 << 1.0;
    QTest::newRow("100 cd/m2") << 0.5081 << 100.0;
    QTest::newRow("reference white") << 0.5806 << 203.0;
    QTest::newRow("1000 cd/m2") << 0.7518 << 1000.0;
    QTest::newRow("peak") << 1.0 << 10000.0;
}

void HdrToSdrTest::pqMatchesItsTable()
{
    QFETCH(double, signal);
    QFETCH(double, nits);

    QVERIFY2(qAbs(pqNits(signal) - nits) <= 0.002 * nits + 1e-9,
             qPrintable(QString::number(pqNits(signal))));
    QVERIFY(qAbs(pqSignal(nits) - signal) < 1e-4);
}

// HLG's inverse OETF (BT.2100) and the grey its OOTF shows on a 1000 cd/m2 display: 75 % signal
// is BT.2408's reference white.
void HdrToSdrTest::hlgMatchesItsTable_data()
{
    QTest::addColumn<double>("signal");
    QTest::addColumn<double>("sceneLight");
    QTest::addColumn<double>("nits");

    QTest::newRow("black") << 0.0 << 0.0 << 0.0;
    QTest::newRow("knee of the curve") << 0.5 << 1.0 / 12 << 1000 * std::pow(1.0 / 12, 1.2);
    QTest::newRow("reference white") << 0.75 << 0.2647 << 203.0;
    QTest::newRow("peak") << 1.0 << 1.0 << 1000.0;
}

void HdrToSdrTest::hlgMatchesItsTable()
{
    QFETCH(double, signal);
    QFETCH(double, sceneLight);
    QFETCH(double, nits);

    QVERIFY(qAbs(hlgSceneLight(signal) - sceneLight) < 1e-3);
    QVERIFY2(qAbs(hlgGreyNits(hlgSceneLight(signal)) - nits) <= 0.01 * nits + 1e-9,
             qPrintable(QString::number(hlgGreyNits(hlgSceneLight(signal)))));
}

void HdrToSdrTest::toneCurveKeepsMidtonesAndRollsOffHighlights()
{
    // Below the knee, at about 88 cd/m2, the light is kept, relative to SDR peak.
    QCOMPARE(sdrLight(0), 0.0);
    QVERIFY(qAbs(sdrLight(50) - 50 / sdrPeakNits) < 1e-9);
    QVERIFY(qAbs(sdrLight(85) - 85 / sdrPeakNits) < 1e-9);
    QVERIFY(sdrLight(100) < 100 / sdrPeakNits);
    // Reference white lands near SDR white, and the highlights above it are not clipped.
    QVERIFY(sdrLight(203) > 0.75 && sdrLight(203) < 0.82);
    QVERIFY(sdrLight(400) > sdrLight(203) && sdrLight(400) < sdrLight(800));
    QVERIFY(sdrLight(800) < 1.0);
    QCOMPARE(sdrLight(sourcePeakNits), 1.0);
    QCOMPARE(sdrLight(4000), 1.0);
    double previous = 0;
    for (double nits = 1; nits <= 1000; nits += 1) {
        QVERIFY(sdrLight(nits) >= previous);
        previous = sdrLight(nits);
    }
    QCOMPARE(bt709Signal(0), 0.0);
    QVERIFY(qAbs(bt709Signal(0.01) - 0.045) < 1e-9);
    QVERIFY(qAbs(bt709Signal(1) - 1.0) < 1e-9);
}

// A grey pixel of each signal level, through the tables, against the curves computed directly.
void HdrToSdrTest::greysBecomeSdrGreys_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("signal");
    QTest::addColumn<double>("nits");

    for (const int code : {0, 38, 64, 110, 130, 148, 160, 192, 230, 255}) {
        const double e = code / 255.0;
        QTest::addRow("PQ %d", code) << code << int(HdrSignal::Pq) << pqNits(e);
        QTest::addRow("HLG %d", code)
            << code << int(HdrSignal::Hlg) << hlgGreyNits(hlgSceneLight(e));
    }
}

void HdrToSdrTest::greysBecomeSdrGreys()
{
    QFETCH(int, code);
    QFETCH(int, signal);
    QFETCH(double, nits);

    const QRgb sdr = converted(qRgb(code, code, code), HdrSignal(signal));
    const int expected = int(std::lround(255 * bt709Signal(sdrLight(nits))));
    QVERIFY2(qAbs(qRed(sdr) - expected) <= 1, qPrintable(QString::number(qRed(sdr))));
    QCOMPARE(qGreen(sdr), qRed(sdr));
    QCOMPARE(qBlue(sdr), qRed(sdr));
}

// BT.2020's primaries lie outside BT.709: each comes out as the nearest colour inside, with no
// channel clipped to nothing that should carry it and the dominant one kept.
void HdrToSdrTest::saturatedColoursKeepTheirHue_data()
{
    QTest::addColumn<QRgb>("hdr");
    QTest::addColumn<int>("dominant"); // 0 red, 1 green, 2 blue

    QTest::newRow("BT.2020 red") << qRgb(148, 0, 0) << 0;
    QTest::newRow("BT.2020 green") << qRgb(0, 148, 0) << 1;
    QTest::newRow("BT.2020 blue") << qRgb(0, 0, 148) << 2;
    QTest::newRow("bright green") << qRgb(40, 230, 40) << 1;
}

void HdrToSdrTest::saturatedColoursKeepTheirHue()
{
    QFETCH(QRgb, hdr);
    QFETCH(int, dominant);

    for (const HdrSignal signal : {HdrSignal::Pq, HdrSignal::Hlg}) {
        const QRgb sdr = converted(hdr, signal);
        const int channels[] = {qRed(sdr), qGreen(sdr), qBlue(sdr)};
        QVERIFY(*std::max_element(std::begin(channels), std::end(channels)) == channels[dominant]);
        // Vivid, not a pastel: the other channels stay well below the dominant one.
        for (int c = 0; c < 3; ++c) {
            if (c != dominant)
                QVERIFY2(channels[dominant] - channels[c] >= 90,
                         qPrintable(QStringLiteral("%1 %2 %3")
                                        .arg(channels[0])
                                        .arg(channels[1])
                                        .arg(channels[2])));
        }
    }
}

void HdrToSdrTest::sdrFramesAreLeftAlone()
{
    QImage frame(3, 2, QImage::Format_RGB32);
    frame.fill(qRgb(12, 200, 99));
    const QImage before = frame;
    convertToSdr(frame, HdrSignal::None);
    QCOMPARE(frame, before);
}

QTEST_MAIN(HdrToSdrTest)
#include "tst_hdrtosdr.moc"
