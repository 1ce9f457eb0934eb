// SPDX-License-Identifier: MIT
#include "screenshotcandidates.h"

// Appends each JPEG to one temporary file and keeps only its offset and length, or the bytes
// themselves when the write fails. An index therefore names the same candidate whichever way it is
// held, and reading one back seeks in the same file that later appends write to.
ScreenshotCandidates::ScreenshotCandidates(const QList<QByteArray> &jpegs)
{
    append(jpegs);
}

void ScreenshotCandidates::append(const QList<QByteArray> &jpegs)
{
    for (const QByteArray &jpeg : jpegs)
        append(jpeg);
}

void ScreenshotCandidates::append(const QByteArray &jpeg)
{
    if (!store(jpeg))
        m_candidates.append(jpeg);
}

bool ScreenshotCandidates::store(const QByteArray &jpeg)
{
    if (!m_fileUsable)
        return false;
    if (!m_file.isOpen() && !m_file.open()) {
        // A file that could not be created is not tried again: later candidates go straight to
        // memory.
        m_fileUsable = false;
        return false;
    }
    // Taken from the size, not the current position, which at() moves when it reads.
    const qint64 offset = m_file.size();
    // A short write (a full disk) leaves the file's end where it was, for the next candidate.
    if (!m_file.seek(offset) || m_file.write(jpeg) != jpeg.size() || !m_file.flush()) {
        m_file.resize(offset);
        return false;
    }
    m_candidates.append(Stored{offset, jpeg.size()});
    return true;
}

bool ScreenshotCandidates::hasFrame(qsizetype index) const
{
    const auto &candidate = m_candidates.at(index);
    if (const QByteArray *inMemory = std::get_if<QByteArray>(&candidate))
        return !inMemory->isEmpty();
    return std::get<Stored>(candidate).length > 0;
}

QByteArray ScreenshotCandidates::at(qsizetype index) const
{
    const auto &candidate = m_candidates.at(index);
    if (const QByteArray *inMemory = std::get_if<QByteArray>(&candidate))
        return *inMemory;
    const Stored stored = std::get<Stored>(candidate);
    if (!m_file.seek(stored.offset))
        return {};
    const QByteArray jpeg = m_file.read(stored.length);
    return jpeg.size() == stored.length ? jpeg : QByteArray();
}
