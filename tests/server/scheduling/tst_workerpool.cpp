// SPDX-License-Identifier: MIT
#include "server/scheduling/workerpool.h"

#include <QTest>
#include <atomic>
#include <future>
#include <random>

using namespace std::chrono_literals;

Q_DECLARE_METATYPE(Lane)

namespace {

// Holds the tasks that wait on it until opened.
class Gate
{
public:
    void wait()
    {
        std::unique_lock lock(m_mutex);
        m_opened.wait(lock, [this] { return m_open; });
    }
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_opened.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_opened;
    bool m_open = false;
};

// A task that reports its turn and, when it runs, waits at the gate first.
WorkerPool::Task reporting(std::promise<Turn::Kind> &turn, Gate *gate = nullptr)
{
    return [&turn, gate](Turn given) {
        if (given.kind == Turn::Run && gate)
            gate->wait();
        turn.set_value(given.kind);
        return false;
    };
}

bool settled(std::future<Turn::Kind> &turn)
{
    return turn.wait_for(0s) == std::future_status::ready;
}

constexpr auto generous = 20s;

} // namespace

class WorkerPoolTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void aLaneFullOfOneKindLeavesTheOthers_data();
    void aLaneFullOfOneKindLeavesTheOthers();
    void drainRefusesNewRequestsAndRunsLaterWork();
    void laterWorkOfABusyClientIsNeverRefused();
    void everyTaskIsCalledOnceUnderLoad();
};

void WorkerPoolTest::aLaneFullOfOneKindLeavesTheOthers_data()
{
    QTest::addColumn<Lane>("full");
    QTest::addColumn<Lane>("other");
    QTest::newRow("page view beside uploads") << Lane::Bulk << Lane::Prompt;
    QTest::newRow("small check beside heavy checks") << Lane::Heavy << Lane::Bulk;
    QTest::newRow("upload beside page views") << Lane::Prompt << Lane::Bulk;
}

void WorkerPoolTest::aLaneFullOfOneKindLeavesTheOthers()
{
    QFETCH(Lane, full);
    QFETCH(Lane, other);
    WorkerPool pool({2, 1, 8, 4000ms, 50ms, 2});
    Gate gate;
    std::array<std::promise<Turn::Kind>, 4> held;
    for (std::size_t i = 0; i < held.size(); ++i)
        pool.submit("flood" + std::to_string(i), full, reporting(held[i], &gate));
    QTRY_COMPARE_WITH_TIMEOUT(pool.busyWorkers(), 2u, 20000);
    std::promise<Turn::Kind> turn;
    pool.submit("other", other, reporting(turn));
    std::future<Turn::Kind> taken = turn.get_future();
    QCOMPARE(taken.wait_for(generous), std::future_status::ready);
    QCOMPARE(taken.get(), Turn::Run);
    gate.open();
    pool.stop();
}

void WorkerPoolTest::drainRefusesNewRequestsAndRunsLaterWork()
{
    WorkerPool pool({1, 1, 8, 4000ms, 50ms, 1});
    Gate gate;
    std::promise<Turn::Kind> begun, waiting, later, afterDrain, afterStop;
    pool.submit("a", Lane::Bulk, reporting(begun, &gate));
    pool.submit("b", Lane::Bulk, reporting(waiting));
    QTRY_COMPARE_WITH_TIMEOUT(pool.queuedTasks(), 1u, 20000);
    std::future<void> drained = std::async(std::launch::async, [&pool] { pool.drain(); });
    // The waiting new request is refused, a new one too, while later work waits its turn.
    std::future<Turn::Kind> refused = waiting.get_future();
    QCOMPARE(refused.wait_for(generous), std::future_status::ready);
    QCOMPARE(refused.get(), Turn::Stopping);
    std::promise<Turn::Kind> fresh;
    pool.submit("c", Lane::Prompt, reporting(fresh));
    QCOMPARE(fresh.get_future().get(), Turn::Stopping);
    pool.continueRequest("a", Lane::Bulk, reporting(later));
    std::future<Turn::Kind> continued = later.get_future();
    QVERIFY(!settled(continued));
    QCOMPARE(drained.wait_for(100ms), std::future_status::timeout);
    gate.open();
    QCOMPARE(continued.get(), Turn::Run);
    QCOMPARE(drained.wait_for(generous), std::future_status::ready);
    // A reply begun before the drain still gets its pieces; once stopped, nothing runs.
    pool.continueRequest("a", Lane::Bulk, reporting(afterDrain));
    QCOMPARE(afterDrain.get_future().get(), Turn::Run);
    pool.stop();
    pool.continueRequest("a", Lane::Bulk, reporting(afterStop));
    QCOMPARE(afterStop.get_future().get(), Turn::Stopping);
}

void WorkerPoolTest::laterWorkOfABusyClientIsNeverRefused()
{
    // One address views 40 pages at once: the new requests past its queue are refused, the
    // later pieces of those taken all run.
    WorkerPool pool({2, 1, 4, 4000ms, 50ms, 1});
    Gate gate;
    std::atomic<int> refused = 0;
    std::atomic<int> piecesRun = 0;
    std::atomic<int> piecesRefused = 0;
    std::promise<Turn::Kind> first;
    pool.submit("pages", Lane::Prompt, reporting(first, &gate));
    for (int view = 1; view < 40; ++view) {
        pool.submit("pages", Lane::Prompt, [&](Turn turn) {
            if (turn.kind != Turn::Run) {
                refused += turn.kind == Turn::Busy ? 1 : 0;
                return false;
            }
            for (int piece = 0; piece < 8; ++piece) {
                pool.continueRequest("pages", Lane::Bulk, [&](Turn pieceTurn) {
                    ++(pieceTurn.kind == Turn::Run ? piecesRun : piecesRefused);
                    return false;
                });
            }
            return false;
        });
    }
    gate.open();
    QCOMPARE(first.get_future().get(), Turn::Run);
    QTRY_COMPARE_WITH_TIMEOUT(piecesRun.load(), 4 * 8, 20000);
    pool.drain();
    QCOMPARE(refused.load(), 35);
    QCOMPARE(piecesRefused.load(), 0);
}

// Many threads hand tasks of many clients to every lane while a drain comes; tasks run later
// work of their own, as a streamed reply does. Meant for ThreadSanitizer as much as for the
// counts.
void WorkerPoolTest::everyTaskIsCalledOnceUnderLoad()
{
    std::atomic<int> handed = 0;
    std::atomic<int> called = 0;
    std::atomic<int> run = 0;
    {
        WorkerPool pool({4, 2, 8, 50ms, 10ms, 2},
                        [](const std::string &client) { return client.substr(0, 1); });
        const std::array<Lane, 3> lanes{Lane::Prompt, Lane::Bulk, Lane::Heavy};
        std::function<void(const std::string &, int)> piece = [&](const std::string &client,
                                                                  int left) {
            ++handed;
            pool.continueRequest(client, lanes[std::size_t(left) % 3], [&, client, left](Turn t) {
                ++called;
                if (t.kind == Turn::Run) {
                    ++run;
                    if (left > 0)
                        piece(client, left - 1);
                }
                return false;
            });
        };
        std::vector<std::thread> senders;
        for (int sender = 0; sender < 6; ++sender) {
            senders.emplace_back([&, sender] {
                std::minstd_rand pick{unsigned(sender)};
                for (int i = 0; i < 400; ++i) {
                    const std::string client =
                        std::string(1, char('a' + pick() % 3)) + std::to_string(pick() % 5);
                    ++handed;
                    pool.submit(client, lanes[pick() % 3], [&, client, i](Turn t) {
                        ++called;
                        if (t.kind != Turn::Run)
                            return false;
                        ++run;
                        piece(client, i % 4);
                        // Every fifth result is refused, spending the small budgets.
                        return i % 5 == 0;
                    });
                    pool.overBudget(client);
                }
            });
        }
        std::this_thread::sleep_for(1ms);
        pool.drain();
        for (std::thread &thread : senders)
            thread.join();
    }
    QCOMPARE(called.load(), handed.load());
    QVERIFY(run.load() > 0);
}

QTEST_GUILESS_MAIN(WorkerPoolTest)
#include "tst_workerpool.moc"
