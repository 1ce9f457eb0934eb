// SPDX-License-Identifier: MIT
#pragma once

#include <QList>
#include <QString>
#include <optional>

// A duration as the report writes it ("1 h 2 min", "1 min 40 s", "15 s 40 ms"): the seconds it
// shows and the unit of its last figure, within which the true length lies above them.
struct ReportDuration
{
    double seconds = 0;
    double resolution = 0;
};

struct ReportVideoTrack
{
    QString format;                         // "Format", e.g. "AVC", "JPEG"
    QString transfer;                       // "Transfer characteristics", e.g. "PQ", "HLG"
    std::optional<ReportDuration> duration; // "Duration"
};

// What the grabs need from mediainfo's text report: its General section and its video tracks,
// in the report's order.
struct ReportFacts
{
    QString containerFormat;                       // General "Format", e.g. "MPEG-TS"
    std::optional<ReportDuration> generalDuration; // General "Duration"
    bool hasCover = false;                         // General "Cover : Yes"
    QList<ReportVideoTrack> videoTracks;
};

// The facts of a report; fields it lacks stay empty.
ReportFacts parseMediaReport(const QString &report);

// "1 h 2 min", "5 min 0 s", "15 s 40 ms", "40 ms" as seconds; nothing for any other text.
std::optional<ReportDuration> parseReportDuration(const QString &text);

// The place among the video tracks of the one the frames are taken from: the first that is not a
// still picture (a cover stored as a track of its own: an image format, or under a second), else
// the first. Nothing for a report without a video track.
std::optional<int> pictureTrackIndex(const ReportFacts &facts);
