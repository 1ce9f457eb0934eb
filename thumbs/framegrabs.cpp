// SPDX-License-Identifier: MIT
#include "framegrabs.h"

#include "framedecode.h"
#include "pixelshape.h"

#include <QDebug>
#include <QEventLoop>
#include <QThread>
#include <algorithm>
#include <utility>

// Grabs nine frames with one ffmpeg run each, a few at a time, and hands them over in frame order.
// startMore fills the free places; each run that ends comes back through grabEnded, which starts
// the next before it decodes its own bytes. m_started minus m_ended is the number of runs going
// on. captureFrames waits in awaitProgress until the next frame in order is there, and takeFrames
// comes last, as it empties what the accessors read.
int grabWidth()
{
    return std::clamp(QThread::idealThreadCount(), 1, maxParallelGrabs);
}

FrameGrabs::FrameGrabs(const QString &path, double captureInterval, int width, int timeoutMs,
                       const GrabOptions &options)
    : m_path(path), m_captureInterval(captureInterval), m_options(options),
      m_width(std::max(width, 1)), m_timeoutMs(timeoutMs)
{
    allowFramesUpToLargestSide();
}

void FrameGrabs::start()
{
    startMore();
}

void FrameGrabs::stop()
{
    m_stopped = true;
    for (const std::unique_ptr<ToolProcess> &grab : m_grabs) {
        if (grab)
            grab->stop();
    }
}

bool FrameGrabs::awaitProgress(const RunCancel &cancel)
{
    const int ended = m_ended;
    // With no grab running, nothing would emit progressed to end the wait.
    if (m_started == ended)
        return false;
    QEventLoop loop;
    connect(this, &FrameGrabs::progressed, &loop, &QEventLoop::quit);
    return waitUnlessCanceled(loop, cancel) && m_ended != ended;
}

CapturedFrames FrameGrabs::takeFrames()
{
    CapturedFrames captured;
    for (int k = 0; k < frameCount; ++k) {
        // The last frame in frame order that decoded, not the last to arrive.
        if (const QSize shown = displaySize(k + 1); shown.isValid())
            captured.frameSize = shown;
        // Moved out only after displaySize above has read these bytes.
        captured.jpegs.append(std::exchange(m_jpegs[k], QByteArray()));
        captured.frames.append(std::exchange(m_frames[k], QPixmap()));
        // Each ended grab still shares its output with the bytes just taken.
        m_grabs[k].reset();
    }
    return captured;
}

QSize FrameGrabs::displaySize(int n) const
{
    // A frame not arrived yet still has QSize's default of -1 x -1, so it counts as not decoded.
    const QSize stored = m_storedSizes[n - 1];
    const bool decoded = stored.width() >= 1 && stored.height() >= 1;
    return decoded ? frameDisplaySize(stored, m_jpegs[n - 1]) : QSize();
}

void FrameGrabs::startMore()
{
    // A grab that cannot be started may end inside start(); the loop below goes on from there.
    if (m_starting)
        return;
    m_starting = true;
    // With a width of 3, frames 1 to 3 start at once; when one ends, 3 - 1 = 2 leaves room for
    // frame 4.
    while (!m_failed && !m_stopped && m_started < frameCount && m_started - m_ended < m_width) {
        const int k = m_started++;
        m_grabs[k] = std::make_unique<ToolProcess>(
            QStringLiteral("ffmpeg"), grabArguments(k + 1, m_captureInterval, m_path, m_options),
            ToolChannel::StandardOutput, m_timeoutMs);
        connect(m_grabs[k].get(), &ToolProcess::done, this, [this, k] { grabEnded(k); });
        m_grabs[k]->start();
    }
    m_starting = false;
}

void FrameGrabs::grabEnded(int k)
{
    // Counted before startMore below, which otherwise would see this grab's place as taken.
    ++m_ended;
    const ToolProcess &grab = *m_grabs[k];
    switch (grab.outcome()) {
    case ToolOutcome::Finished:
        m_jpegs[k] = grab.output();
        break;
    case ToolOutcome::NotStarted:
    case ToolOutcome::TimedOut:
        m_failed = true;
        m_timedOut = grab.outcome() == ToolOutcome::TimedOut;
        stop();
        break;
    case ToolOutcome::Stopped:
        break;
    }
    startMore();
    // Decoded, and drawn by whoever listens, only once the next grab runs: a 1080p frame takes
    // tens of milliseconds, which the next ffmpeg would otherwise spend waiting to be started.
    if (grab.outcome() == ToolOutcome::Finished) {
        DecodedFrame decoded = decodeFrame(
            m_jpegs[k], m_options.signal,
            k < m_options.screenshotFrames ? FrameUse::SheetAndScreenshot : FrameUse::SheetOnly);
        m_jpegs[k] = std::move(decoded.bytes);
        m_frames[k] = std::move(decoded.pixels);
        m_storedSizes[k] = decoded.stored;
        // Set once bytes, pixels and size are stored, also for a frame that did not decode, so
        // that captureFrames can pass it.
        m_arrived[k] = true;
        Q_EMIT frameArrived(k + 1);
    }
    // Emitted for failed and stopped grabs too, so that awaitProgress returns and its caller sees
    // hasFailed.
    Q_EMIT progressed();
}

StepResult<CapturedFrames> captureFrames(FrameGrabs &grabs, const ProgressStep &afterFrame,
                                         const RunCancel &cancel)
{
    int shown = 0;
    while (shown < frameCount) {
        // Asked before hasFailed: if frames 1 and 2 arrived and 3 timed out, both are still shown
        // before ToolTimedOut is returned.
        if (grabs.hasArrived(shown + 1)) {
            ++shown;
            if (!afterFrame(shown, captureLabel(shown, grabs.captureInterval()))) {
                grabs.stop();
                return RunEnd::Canceled;
            }
        } else if (grabs.hasFailed()) {
            qDebug("Could not start ffmpeg");
            return grabs.hasTimedOut() ? RunEnd::ToolTimedOut : RunEnd::ToolFailed;
        } else if (!grabs.awaitProgress(cancel)) {
            grabs.stop();
            return RunEnd::Canceled;
        }
    }
    return grabs.takeFrames();
}
