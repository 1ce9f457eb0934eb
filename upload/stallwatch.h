// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QTimer>

class QNetworkReply;

// The bytes a transfer must move, sent and received together, in every window of the stall limit:
// a peer that drips a byte now and then holds the run as surely as one that sends nothing.
inline constexpr qint64 minBytesPerStallWindow = 1024;

// Watches one reply from its start: once a whole window of stallSeconds has moved fewer than
// minBytesPerStallWindow bytes, the reply is stopped and counts as stalled. Lives on the reply's
// thread and goes before the reply.
class StallWatch : public QObject
{
    Q_OBJECT

public:
    StallWatch(QNetworkReply &reply, int stallSeconds);

    bool hasStalled() const { return m_stalled; }

private:
    void windowEnded();

    QNetworkReply &m_reply;
    QTimer m_window;
    qint64 m_sent = 0;
    qint64 m_received = 0;
    qint64 m_movedBeforeWindow = 0;
    bool m_stalled = false;
};
