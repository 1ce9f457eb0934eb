// SPDX-License-Identifier: MIT
#include "mediareport.h"

#include <QRegularExpression>
#include <QStringList>

namespace {

// A field line: its name, spaces, " : " and its value.
struct Field
{
    QString name;
    QString value;
};

// The first separator splits the line, so a value may hold " : " itself: "Title : a : b" gives
// "Title" and "a : b". Nothing is returned for a line without one, which parseMediaReport then
// takes as a heading.
std::optional<Field> fieldOf(const QString &line)
{
    const qsizetype separator = line.indexOf(QStringLiteral(" : "));
    if (separator < 0)
        return std::nullopt;
    return Field{line.left(separator).trimmed(), line.mid(separator + 3).trimmed()};
}

enum class Section
{
    General,
    Video,
    Other
};

// A section starts at a line of its name alone: "General", "Video", "Video #2", "Audio #1".
Section sectionOf(const QString &heading)
{
    if (heading == u"General")
        return Section::General;
    // The "#" is part of the test, so another heading that merely begins with "Video" opens no
    // track.
    if (heading == u"Video" || heading.startsWith(QStringLiteral("Video #")))
        return Section::Video;
    return Section::Other;
}

bool isStillPicture(const ReportVideoTrack &track)
{
    static const QStringList imageFormats = {QStringLiteral("JPEG"), QStringLiteral("PNG"),
                                             QStringLiteral("BMP"),  QStringLiteral("GIF"),
                                             QStringLiteral("TIFF"), QStringLiteral("WebP")};
    // Seconds plus resolution is the upper bound of the true length: "40 ms" gives 0.041 and
    // counts as a still, while "0 s" gives 1.0 and does not, since it may hide almost a whole
    // second. Without a duration only the format decides.
    return imageFormats.contains(track.format) ||
           (track.duration && track.duration->seconds + track.duration->resolution < 1.0);
}

} // namespace

ReportFacts parseMediaReport(const QString &report)
{
    ReportFacts facts;
    // Fields ahead of the first heading fall under Other and are dropped.
    Section section = Section::Other;
    for (const QString &rawLine : report.split(QLatin1Char('\n'))) {
        // Trimming also removes the carriage return of a CRLF line end, which would otherwise
        // spoil the heading comparisons.
        const QString line = rawLine.trimmed();
        if (line.isEmpty())
            continue;
        const std::optional<Field> field = fieldOf(line);
        if (!field) {
            section = sectionOf(line);
            // The track is added at its heading, before any field is read. So last() below has an
            // element whenever the section is Video, and a track without known fields still keeps
            // its place in the order.
            if (section == Section::Video)
                facts.videoTracks.append(ReportVideoTrack());
            continue;
        }
        if (section == Section::General) {
            // The first value of a repeated field wins, except for Cover, where the last one does.
            // A Duration that cannot be parsed leaves its optional empty, so a later Duration line
            // of the section is still tried.
            if (field->name == u"Format" && facts.containerFormat.isEmpty())
                facts.containerFormat = field->value;
            else if (field->name == u"Duration" && !facts.generalDuration)
                facts.generalDuration = parseReportDuration(field->value);
            else if (field->name == u"Cover")
                facts.hasCover = field->value == u"Yes";
        } else if (section == Section::Video) {
            ReportVideoTrack &track = facts.videoTracks.last();
            if (field->name == u"Format" && track.format.isEmpty())
                track.format = field->value;
            else if (field->name == u"Transfer characteristics" && track.transfer.isEmpty())
                track.transfer = field->value;
            else if (field->name == u"Duration" && !track.duration)
                track.duration = parseReportDuration(field->value);
        }
    }
    return facts;
}

std::optional<ReportDuration> parseReportDuration(const QString &text)
{
    // The match guarantees alternating numbers and units with single spaces between them, which
    // the loop below relies on when it steps by two.
    static const QRegularExpression whole(
        QStringLiteral("^([0-9]+ (h|min|s|ms))( [0-9]+ (h|min|s|ms))*$"));
    if (!whole.match(text).hasMatch())
        return std::nullopt;
    ReportDuration duration;
    const QStringList words = text.split(QLatin1Char(' '));
    for (qsizetype i = 0; i + 1 < words.size(); i += 2) {
        const QString &unit = words[i + 1];
        const double unitSeconds = unit == u"h"     ? 3600.0
                                   : unit == u"min" ? 60.0
                                   : unit == u"s"   ? 1.0
                                                    : 0.001;
        duration.seconds += words[i].toDouble() * unitSeconds;
        // Overwritten on each pass, so the last unit remains: "1 min 40 s" gives 60 + 40 = 100
        // seconds with a resolution of 1.
        duration.resolution = unitSeconds;
    }
    return duration;
}

std::optional<int> pictureTrackIndex(const ReportFacts &facts)
{
    if (facts.videoTracks.isEmpty())
        return std::nullopt;
    for (qsizetype k = 0; k < facts.videoTracks.size(); ++k) {
        if (!isStillPicture(facts.videoTracks[k]))
            return int(k);
    }
    // Every track looks like a still picture, so the first one has to serve.
    return 0;
}
