// SPDX-License-Identifier: MIT
#include "server/http/deadlines.h"

#include <QTest>
#include <array>
#include <sys/socket.h>
#include <unistd.h>

class DeadlinesTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void onlyLateConnectionsAreShutDown();
};

namespace {

// A connected pair of sockets: the server's end, and the client's, which reads end of file once
// the server's end is shut down.
struct Pair
{
    std::array<int, 2> ends{-1, -1};
    Pair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends.data()); }
    ~Pair()
    {
        ::close(ends[0]);
        ::close(ends[1]);
    }
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;

    bool shutDown() const
    {
        char byte = 0;
        return ::recv(ends[1], &byte, 1, 0) == 0;
    }
};

} // namespace

// Of four connections, the late one is shut down, one whose deadline moved later and one
// cleared are not, nor one still in time; each is shut down once only.
void DeadlinesTest::onlyLateConnectionsAreShutDown()
{
    using Clock = Deadlines::Clock;
    const Clock::time_point now = Clock::now();
    Pair late, moved, cleared, inTime;
    const int keys[4] = {};
    Deadlines deadlines;
    deadlines.set(&keys[0], late.ends[0], now - std::chrono::seconds(1));
    deadlines.set(&keys[1], moved.ends[0], now - std::chrono::seconds(1));
    deadlines.set(&keys[1], moved.ends[0], now + std::chrono::seconds(10));
    deadlines.set(&keys[2], cleared.ends[0], now - std::chrono::seconds(1));
    deadlines.clear(&keys[2]);
    deadlines.set(&keys[3], inTime.ends[0], now + std::chrono::seconds(10));

    deadlines.shutDownLate(now);
    QVERIFY(late.shutDown());
    QVERIFY(!moved.shutDown());
    QVERIFY(!cleared.shutDown());
    QVERIFY(!inTime.shutDown());

    // Later, the two still listed fall due.
    deadlines.shutDownLate(now + std::chrono::seconds(11));
    QVERIFY(moved.shutDown());
    QVERIFY(inTime.shutDown());
    QVERIFY(!cleared.shutDown());
}

QTEST_GUILESS_MAIN(DeadlinesTest)
#include "tst_deadlines.moc"
