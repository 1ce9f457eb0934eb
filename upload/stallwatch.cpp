// SPDX-License-Identifier: MIT
#include "stallwatch.h"

#include <QNetworkReply>

StallWatch::StallWatch(QNetworkReply &reply, int stallSeconds) : m_reply(reply)
{
    // Reports carry running totals, and the maximum keeps a late 0 of 0 from lowering the count.
    connect(&reply, &QNetworkReply::uploadProgress, this,
            [this](qint64 sent, qint64) { m_sent = std::max(m_sent, sent); });
    connect(&reply, &QNetworkReply::downloadProgress, this,
            [this](qint64 received, qint64) { m_received = std::max(m_received, received); });
    connect(&m_window, &QTimer::timeout, this, &StallWatch::windowEnded);
    m_window.start(stallSeconds * 1000);
}

void StallWatch::windowEnded()
{
    const qint64 moved = m_sent + m_received;
    // A total of 5000 after 4500 means 500 bytes this window: a stall, unless the reply has
    // already finished.
    if (moved - m_movedBeforeWindow >= minBytesPerStallWindow || !m_reply.isRunning()) {
        m_movedBeforeWindow = moved;
        return;
    }
    m_window.stop();
    // Set before the abort, which emits the reply's signals at once, so listeners already see the
    // stall.
    m_stalled = true;
    m_reply.abort();
}
