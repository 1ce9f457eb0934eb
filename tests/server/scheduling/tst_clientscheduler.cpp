// SPDX-License-Identifier: MIT
#include "server/scheduling/clientscheduler.h"

#include <QTest>

using namespace std::chrono_literals;
using Verdict = ClientScheduler::Verdict;

namespace {

const ClientScheduler::Clock::time_point start{};

SchedulingLimits fourWorkers()
{
    return {4, 2, 8, 4000ms, 50ms};
}

} // namespace

Q_DECLARE_METATYPE(Verdict)

class ClientSchedulerTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void oneClientRunsHalfAndQueuesItsBound_data();
    void oneClientRunsHalfAndQueuesItsBound();
    void otherClientsKeepTheirShareUnderAFlood();
    void freedWorkersTakeClientsInTurn();
    void refusedWorkSpendsTheBudget();
    void budgetComesBackWithTime();
    void workThatIsNotRefusedCostsNoBudget();
};

// The nth submission of one client on an idle pool of four workers, two per client, eight waiting.
void ClientSchedulerTest::oneClientRunsHalfAndQueuesItsBound_data()
{
    QTest::addColumn<int>("submission");
    QTest::addColumn<Verdict>("verdict");
    QTest::newRow("first runs") << 1 << Verdict::Run;
    QTest::newRow("second runs") << 2 << Verdict::Run;
    QTest::newRow("third waits: half the pool is its share") << 3 << Verdict::Wait;
    QTest::newRow("tenth waits: eight in its queue") << 10 << Verdict::Wait;
    QTest::newRow("eleventh is busy") << 11 << Verdict::Busy;
}

void ClientSchedulerTest::oneClientRunsHalfAndQueuesItsBound()
{
    QFETCH(int, submission);
    QFETCH(Verdict, verdict);
    ClientScheduler scheduler(fourWorkers());
    ClientScheduler::Decision decision;
    for (int i = 1; i <= submission; ++i)
        decision = scheduler.submit("flood", ClientScheduler::Task(i), start);
    QCOMPARE(decision.verdict, verdict);
    if (verdict == Verdict::Busy)
        QVERIFY(decision.retryAfter >= 1s);
    QCOMPARE(scheduler.running(), unsigned(std::min(submission, 2)));
}

void ClientSchedulerTest::otherClientsKeepTheirShareUnderAFlood()
{
    ClientScheduler scheduler(fourWorkers());
    for (int i = 1; i <= 20; ++i)
        scheduler.submit("flood", ClientScheduler::Task(i), start);
    QCOMPARE(scheduler.submit("normal", 100, start).verdict, Verdict::Run);
    QCOMPARE(scheduler.submit("second", 101, start).verdict, Verdict::Run);
    QCOMPARE(scheduler.running(), 4u);
    // Freed workers go to the clients that wait in turn: the flood waited first, then normal.
    QCOMPARE(scheduler.submit("normal", 102, start).verdict, Verdict::Wait);
    const std::optional<ClientScheduler::Task> next =
        scheduler.finished("flood", 1ms, false, start);
    QCOMPARE(next, std::optional<ClientScheduler::Task>(3));
    QCOMPARE(scheduler.finished("normal", 1ms, false, start),
             std::optional<ClientScheduler::Task>(102));
}

void ClientSchedulerTest::freedWorkersTakeClientsInTurn()
{
    ClientScheduler scheduler({2, 2, 8, 4000ms, 50ms});
    scheduler.submit("a", 1, start);
    scheduler.submit("a", 2, start);
    for (ClientScheduler::Task task : {3, 4})
        QCOMPARE(scheduler.submit("a", task, start).verdict, Verdict::Wait);
    for (ClientScheduler::Task task : {5, 6})
        QCOMPARE(scheduler.submit("b", task, start).verdict, Verdict::Wait);
    QList<ClientScheduler::Task> order;
    for (int i = 0; i < 4; ++i)
        order.append(*scheduler.finished("a", 1ms, false, start));
    QCOMPARE(order, (QList<ClientScheduler::Task>{3, 5, 4, 6}));
    QCOMPARE(scheduler.waiting(), 0u);
}

void ClientSchedulerTest::refusedWorkSpendsTheBudget()
{
    ClientScheduler scheduler(fourWorkers());
    ClientScheduler::Task task = 0;
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(scheduler.submit("refused", ++task, start).verdict, Verdict::Run);
        scheduler.finished("refused", 900ms, true, start);
    }
    QCOMPARE(scheduler.submit("refused", ++task, start).verdict, Verdict::Run);
    scheduler.finished("refused", 900ms, true, start);
    const ClientScheduler::Decision decision = scheduler.submit("refused", ++task, start);
    QCOMPARE(decision.verdict, Verdict::OverBudget);
    // 0.5 s over the budget, regained at 50 ms a second.
    QCOMPARE(decision.retryAfter, 11s);
    QVERIFY(scheduler.overBudget("refused", start));
    QVERIFY(!scheduler.overBudget("other", start));
    QCOMPARE(scheduler.submit("other", ++task, start).verdict, Verdict::Run);
}

void ClientSchedulerTest::budgetComesBackWithTime()
{
    ClientScheduler scheduler(fourWorkers());
    scheduler.submit("refused", 1, start);
    scheduler.finished("refused", 5s, true, start);
    const std::optional<std::chrono::seconds> retryAfter = scheduler.overBudget("refused", start);
    QVERIFY(retryAfter);
    QVERIFY(scheduler.overBudget("refused", start + *retryAfter - 1s));
    QVERIFY(!scheduler.overBudget("refused", start + *retryAfter));
    QCOMPARE(scheduler.submit("refused", 2, start + *retryAfter).verdict, Verdict::Run);
}

void ClientSchedulerTest::workThatIsNotRefusedCostsNoBudget()
{
    ClientScheduler scheduler(fourWorkers());
    for (ClientScheduler::Task task = 1; task <= 10; ++task) {
        QCOMPARE(scheduler.submit("busy", task, start).verdict, Verdict::Run);
        scheduler.finished("busy", 2s, false, start);
    }
    QVERIFY(!scheduler.overBudget("busy", start));
}

QTEST_GUILESS_MAIN(ClientSchedulerTest)
#include "tst_clientscheduler.moc"
