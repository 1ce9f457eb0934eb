// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QList>
#include <QTemporaryFile>
#include <variant>

// The frames a run may pick its screenshots from: the JPEG bytes of the first five frames of
// every file, in file order. They wait in a temporary file, not in memory, so that a run of
// twenty or two hundred files needs no more memory than a run of one; a candidate that cannot
// be written there waits in memory instead, so none is ever lost.
class ScreenshotCandidates
{
public:
    ScreenshotCandidates() = default;
    explicit ScreenshotCandidates(const QList<QByteArray> &jpegs);

    void append(const QByteArray &jpeg);
    void append(const QList<QByteArray> &jpegs);
    qsizetype size() const { return m_candidates.size(); }
    // Whether the candidate has bytes at all: a frame that did not decode is appended empty.
    bool hasFrame(qsizetype index) const;
    // Empty for a frame that came out empty, and for one that can no longer be read back.
    QByteArray at(qsizetype index) const;

private:
    struct Stored
    {
        qint64 offset = 0;
        qint64 length = 0;
    };

    bool store(const QByteArray &jpeg);

    QList<std::variant<Stored, QByteArray>> m_candidates;
    mutable QTemporaryFile m_file;
    bool m_fileUsable = true;
};
