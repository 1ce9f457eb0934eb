// SPDX-License-Identifier: MIT
#include "probe/mediafacts.h"
#include "probe/mediareport.h"

#include <QTest>
#include <optional>

// The facts the grabs take from mediainfo's text report, and the play time the frames are spread
// over.
class MediaReportTest : public QObject
{
    Q_OBJECT

private slots:
    void parseReportDuration_data();
    void parseReportDuration();
    void reportFactsOfSections();
    void frameSpan_data();
    void frameSpan();
};

namespace {

// A report as mediainfo writes it: sections of "name : value" lines, a blank line between them.
QString report(const QStringList &sections)
{
    // Sections made by the helpers below already end in a line break, so in the joined text two
    // empty lines follow each of them.
    QString text;
    for (const QString &section : sections)
        text += section + QStringLiteral("\n\n");
    return text;
}

// An empty duration leaves the line out altogether, as opposed to writing a blank value. This is
// how rows get a report without a total length.
QString general(const QString &duration, const QString &format = QStringLiteral("Matroska"))
{
    QString lines = QStringLiteral("General\n"
                                   "Complete name                            : a.mkv\n"
                                   "Format                                   : %1\n")
                        .arg(format);
    if (!duration.isEmpty())
        lines += QStringLiteral("Duration                                 : %1\n").arg(duration);
    return lines;
}

// The heading is a parameter because a lone track is headed "Video" and several are numbered
// "Video #1", "Video #2". The text ends in a line break, so a caller can append further lines to
// the same section.
QString video(const QString &heading, const QString &format, const QString &duration)
{
    QString lines = heading + QStringLiteral("\nID                                       : 1\n"
                                             "Format                                   : %1\n")
                                  .arg(format);
    if (!duration.isEmpty())
        lines += QStringLiteral("Duration                                 : %1\n").arg(duration);
    return lines;
}

QString audio(const QString &duration)
{
    return QStringLiteral("Audio\nFormat                                   : AAC LC\n"
                          "Duration                                 : %1\n")
        .arg(duration);
}

} // namespace

void MediaReportTest::parseReportDuration_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("seconds");    // -1: none
    QTest::addColumn<double>("resolution"); // of the last figure

    // 15 + 40 / 1000 = 15.04. The last figure is in milliseconds, so the value is known to 0.001
    // s.
    QTest::newRow("seconds and milliseconds") << "15 s 40 ms" << 15.04 << 0.001;
    QTest::newRow("milliseconds alone") << "40 ms" << 0.04 << 0.001;
    // A zero figure still counts for the resolution: "0 s" makes it one second, where "1 min"
    // alone would leave it at 60.
    QTest::newRow("minutes and seconds") << "1 min 0 s" << 60.0 << 1.0;
    // 3600 + 59 * 60 = 7140, known only to the minute.
    QTest::newRow("hours and minutes") << "1 h 59 min" << 7140.0 << 60.0;
    QTest::newRow("hours alone") << "3 h" << 10800.0 << 3600.0;
    // For rows without a duration the resolution is a filler; the test returns before comparing
    // it.
    QTest::newRow("empty") << "" << -1.0 << 0.0;
    QTest::newRow("not a duration") << "N/A" << -1.0 << 0.0;
    QTest::newRow("clock form") << "00:01:00.000" << -1.0 << 0.0;
    QTest::newRow("unknown unit") << "2 days" << -1.0 << 0.0;
    // The whole text has to be a duration; a good beginning is not enough.
    QTest::newRow("trailing text") << "1 min 0 s (approx)" << -1.0 << 0.0;
}

void MediaReportTest::parseReportDuration()
{
    QFETCH(QString, text);
    QFETCH(double, seconds);
    QFETCH(double, resolution);

    const std::optional<ReportDuration> duration = ::parseReportDuration(text);
    // The negative marker means that no value is expected, and the test must return here since
    // there is nothing to dereference below.
    if (seconds < 0) {
        QVERIFY(!duration);
        return;
    }
    // QVERIFY leaves the function on failure, so the optional is dereferenced only when it holds a
    // value.
    QVERIFY(duration);
    QCOMPARE(duration->seconds, seconds);
    QCOMPARE(duration->resolution, resolution);
}

void MediaReportTest::reportFactsOfSections()
{
    // The audio lasts 60 s against the picture's 4 s, so a duration carried over from a later
    // section into the last video track would show. The appended cover and transfer lines stay in
    // their sections because the blank lines are added only by report().
    const QString text = report(
        {general(QStringLiteral("4 s 0 ms"), QStringLiteral("MPEG-4")) +
             QStringLiteral("Cover                                    : Yes\n"),
         video(QStringLiteral("Video #1"), QStringLiteral("JPEG"), QStringLiteral("40 ms")),
         video(QStringLiteral("Video #2"), QStringLiteral("HEVC"), QStringLiteral("4 s 0 ms")) +
             QStringLiteral("Transfer characteristics                 : HLG\n"),
         audio(QStringLiteral("1 min 0 s")),
         QStringLiteral("Menu\n00:00:00.000                             : Chapter 1\n")});

    const ReportFacts facts = parseMediaReport(text);

    QCOMPARE(facts.containerFormat, QStringLiteral("MPEG-4"));
    QVERIFY(facts.hasCover);
    QCOMPARE(facts.generalDuration->seconds, 4.0);
    QCOMPARE(facts.videoTracks.size(), 2);
    QCOMPARE(facts.videoTracks[0].format, QStringLiteral("JPEG"));
    QCOMPARE(facts.videoTracks[1].transfer, QStringLiteral("HLG"));
    // The audio's and the chapters' lines belong to no video track.
    QCOMPARE(facts.videoTracks[1].duration->seconds, 4.0);
    // The cover stored as a track of its own is passed over.
    QCOMPARE(pictureTrackIndex(facts), std::optional<int>(1));
    // An empty report has no tracks, so there is no index to give; 0 would point at a track that
    // does not exist.
    QCOMPARE(pictureTrackIndex(parseMediaReport(QString())), std::nullopt);
}

void MediaReportTest::frameSpan_data()
{
    QTest::addColumn<float>("probed");
    QTest::addColumn<QString>("report");
    QTest::addColumn<float>("span"); // -1: none

    // A total of 60 s, shown to the second, shared by most of the rows below.
    const QString sixty = general(QStringLiteral("1 min 0 s"));
    // The lengths agree within the report's one-second unit, so the finer 60.04 from ffmpeg is
    // kept over the report's 60.
    QTest::newRow("picture as long as the file")
        << 60.04f << report({sixty, video("Video", "AVC", "1 min 0 s"), audio("1 min 0 s")})
        << 60.04f;
    // The picture stops 45 s before the file does, so frames spread over 60 s would mostly fall
    // where there is none.
    QTest::newRow("picture ends early")
        << 60.0f << report({sixty, video("Video", "AVC", "15 s 0 ms"), audio("1 min 0 s")})
        << 15.0f;
    // 59.2 s is only 0.8 s short, which is too little to replace the probed length.
    QTest::newRow("picture ends under a second early")
        << 60.0f << report({sixty, video("Video", "AVC", "59 s 200 ms")}) << 60.0f;
    // Shown to the minute, the picture may last up to 1:59:59.
    QTest::newRow("picture ends early by less than the report's unit")
        << 7200.5f << report({general("2 h 0 min"), video("Video", "AVC", "1 h 59 min")})
        << 7200.5f;
    // 1 h 50 min is 6600 s, 600 s short and far beyond the minute the report counts in, so the
    // picture's own length is used, without a minute added.
    QTest::newRow("picture ends early by more than the report's unit")
        << 7200.0f << report({general("2 h 0 min"), video("Video", "AVC", "1 h 50 min")})
        << 6600.0f;
    QTest::newRow("picture's length unknown")
        << 60.0f << report({sixty, video("Video", "AVC", "")}) << 60.0f;
    // Taking the first track as the picture would shrink the span to its 0.04 s.
    QTest::newRow("a cover track is not the picture")
        << 20.0f
        << report({general("20 s 0 ms"), video("Video #1", "JPEG", "40 ms"),
                   video("Video #2", "AVC", "20 s 0 ms")})
        << 20.0f;
    // A probed 0 stands for "unknown", and the report's total steps in.
    QTest::newRow("ffmpeg gives none, the report does")
        << 0.0f << report({sixty, video("Video", "AVC", "")}) << 60.0f;
    // A still image has neither a video track nor a duration, so the result is empty, not 0.
    QTest::newRow("neither gives one")
        << 0.0f << report({general("", "PNG"), QStringLiteral("Image\nFormat : PNG\n")}) << -1.0f;
    QTest::newRow("no report") << 0.0f << QString() << -1.0f;
}

void MediaReportTest::frameSpan()
{
    QFETCH(float, probed);
    // From here on this variable hides the helper report() of the same name.
    QFETCH(QString, report);
    QFETCH(float, span);

    const std::optional<float> result = ::frameSpan(probed, parseMediaReport(report));
    // As in the table, a negative span means that no result is expected.
    if (span < 0) {
        QVERIFY(!result);
        return;
    }
    QVERIFY(result);
    QCOMPARE(*result, span);
}

QTEST_MAIN(MediaReportTest)
#include "tst_mediareport.moc"
