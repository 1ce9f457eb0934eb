// SPDX-License-Identifier: MIT
#pragma once

#include "capture.h"
#include "probe/toolprocess.h"

#include <QObject>
#include <array>
#include <memory>
#include <span>

// At most this many grabs of one file run at once, whatever the number of cores. One grab of a
// 24 s 4K 10-bit HEVC file with a keyframe every 10 s peaks at 370 MB with two decoder threads,
// 530 MB with eight and 830 MB with sixteen (ffmpeg starts one per core): three at once stay
// within 2.5 GB even on a 16-thread laptop.
inline constexpr int maxParallelGrabs = 3;

// How many grabs run at once here: one per core, at most maxParallelGrabs.
int grabWidth();

// The nine frame grabs of one file, several at a time. They are started in frame order, each
// with its own time limits, the next as soon as a running one ends; each frame is decoded as soon
// as its bytes arrive and the grab that follows has been started, and frameArrived tells whoever
// draws with it. Everything is driven by whatever event loop runs, so the grabs go on while the
// window handles its events, and while the previous file's sheet uploads. A grab that does not
// start or finish in time stops all the others. Grabs still running when the object goes are killed
// and reaped.
class FrameGrabs : public QObject
{
    Q_OBJECT

public:
    FrameGrabs(const QString &path, double captureInterval, int width = grabWidth(),
               int timeoutMs = toolTimeoutMs, const GrabOptions &options = {});

    void start();
    // Kills and reaps every grab still running; none starts after it.
    void stop();

    double captureInterval() const { return m_captureInterval; }
    // Frame n (1..9) has been grabbed and decoded.
    bool hasArrived(int n) const { return m_arrived[n - 1]; }
    // Frame n once it has arrived: its bytes as grabbed (an HDR frame's SDR view where it may
    // become a screenshot, see decodeFrame), and its pixels at heldFrameSize, null when they did
    // not decode.
    QByteArray frameBytes(int n) const { return m_jpegs[n - 1]; }
    QPixmap frame(int n) const { return m_frames[n - 1]; }
    // Every frame so far, null where none has arrived or it did not decode.
    std::span<const QPixmap> frames() const { return m_frames; }
    // Frame n's size as it is watched; invalid where it did not decode.
    QSize displaySize(int n) const;
    // A grab did not start or did not finish in time.
    bool hasFailed() const { return m_failed; }
    // The grab that failed had started, but did not finish in time.
    bool hasTimedOut() const { return m_timedOut; }
    // Handles events until one more grab has ended; false when the run is cancelled first (or was
    // already) or no grab runs.
    bool awaitProgress(const RunCancel &cancel);
    // Moves the nine frames out, once every one has arrived: from then on the grabs hold neither
    // their pixels nor their bytes, which would otherwise stay in memory beside the next file's
    // frames for as long as the grabs live.
    CapturedFrames takeFrames();
Q_SIGNALS:
    // Frame n (1..9) has been grabbed and decoded; the grab after it already runs.
    void frameArrived(int n);
    // One more grab has ended.
    void progressed();

private:
    void startMore();
    void grabEnded(int index);

    QString m_path;
    double m_captureInterval;
    GrabOptions m_options;
    int m_width;
    int m_timeoutMs;
    std::array<std::unique_ptr<ToolProcess>, frameCount> m_grabs;
    std::array<QByteArray, frameCount> m_jpegs;
    std::array<QPixmap, frameCount> m_frames;
    std::array<QSize, frameCount> m_storedSizes;
    std::array<bool, frameCount> m_arrived{};
    int m_started = 0;
    int m_ended = 0;
    bool m_starting = false;
    bool m_failed = false;
    bool m_timedOut = false;
    bool m_stopped = false;
};

// Shows the frames in order as they arrive (frame n once it and every frame before it are
// there), and yields the nine frames. After the debug line "Could not start ffmpeg", a grab that
// could not start gives ToolFailed, one over its time limit ToolTimedOut; a cancel gives Canceled.
// Whichever it is, no grab is left running.
StepResult<CapturedFrames> captureFrames(FrameGrabs &grabs, const ProgressStep &afterFrame,
                                         const RunCancel &cancel);
