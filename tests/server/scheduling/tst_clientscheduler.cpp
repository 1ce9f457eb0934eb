// SPDX-License-Identifier: MIT
#include "server/scheduling/clientscheduler.h"

#include <QTest>
#include <deque>
#include <map>

using namespace std::chrono_literals;
using Verdict = ClientScheduler::Verdict;

namespace {

const ClientScheduler::Clock::time_point start{};

// Four workers on each of the prompt and bulk lanes, two a client, eight waiting; two heavy.
SchedulingLimits fourWorkers()
{
    return {4, 2, 8, 4000ms, 50ms, 2, 4};
}

// Clients "a/1", "a/2"... belong to subscriber "a"; a client without a slash to none.
std::string subscriberOf(const std::string &client)
{
    const std::size_t slash = client.find('/');
    return slash == std::string::npos ? std::string() : client.substr(0, slash);
}

} // namespace

Q_DECLARE_METATYPE(Verdict)
Q_DECLARE_METATYPE(Lane)

class ClientSchedulerTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void oneClientRunsHalfAndQueuesItsBound_data();
    void oneClientRunsHalfAndQueuesItsBound();
    void otherClientsKeepTheirShareUnderAFlood();
    void freedWorkersTakeClientsInTurn();
    void aClientThatComesToWaitGoesAheadOfThoseThatRan();
    void eachLaneHasWorkersOfItsOwn_data();
    void eachLaneHasWorkersOfItsOwn();
    void laterWorkIsNeverRefused();
    void laterWorkRunsAheadOfNewRequests();
    void withdrawingLeavesLaterWorkUnlessAll();
    void refusedWorkSpendsTheBudget();
    void budgetComesBackWithTime();
    void workThatIsNotRefusedCostsNoBudget();
    void subscriberSharesFourClientsWorkers();
    void subscriberSharesFourClientsQueues();
    void subscriberSharesFourClientsBudgets();
    void clientsAreForgottenOnceIdleAndWhole();
    void refusedWorkBookForgetsThoseWholeAgain();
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
        decision = scheduler.submit("flood", Lane::Prompt, ClientScheduler::Task(i), start);
    QCOMPARE(decision.verdict, verdict);
    if (verdict == Verdict::Busy)
        QVERIFY(decision.retryAfter >= 1s);
    QCOMPARE(scheduler.running(), unsigned(std::min(submission, 2)));
}

void ClientSchedulerTest::otherClientsKeepTheirShareUnderAFlood()
{
    ClientScheduler scheduler(fourWorkers());
    for (int i = 1; i <= 20; ++i)
        scheduler.submit("flood", Lane::Prompt, ClientScheduler::Task(i), start);
    QCOMPARE(scheduler.submit("normal", Lane::Prompt, 100, start).verdict, Verdict::Run);
    QCOMPARE(scheduler.submit("second", Lane::Prompt, 101, start).verdict, Verdict::Run);
    QCOMPARE(scheduler.running(), 4u);
    // Freed workers go to the clients that wait in turn; of equal turns, the client with fewer
    // tasks goes first: normal ahead of the flood, which waited first.
    QCOMPARE(scheduler.submit("normal", Lane::Prompt, 102, start).verdict, Verdict::Wait);
    QCOMPARE(scheduler.finished("flood", Lane::Prompt, 1ms, false, start),
             std::optional<ClientScheduler::Task>(102));
    QCOMPARE(scheduler.finished("normal", Lane::Prompt, 1ms, false, start),
             std::optional<ClientScheduler::Task>(3));
}

void ClientSchedulerTest::freedWorkersTakeClientsInTurn()
{
    ClientScheduler scheduler({2, 2, 8, 4000ms, 50ms});
    std::map<ClientScheduler::Task, std::string> clientOf;
    const auto submit = [&](const std::string &client, ClientScheduler::Task task) {
        clientOf[task] = client;
        return scheduler.submit(client, Lane::Bulk, task, start).verdict;
    };
    std::deque<ClientScheduler::Task> running{1, 2};
    submit("a", 1);
    submit("a", 2);
    for (ClientScheduler::Task task : {3, 4})
        QCOMPARE(submit("a", task), Verdict::Wait);
    for (ClientScheduler::Task task : {5, 6, 7, 8})
        QCOMPARE(submit("b", task), Verdict::Wait);
    // b ran nothing yet, a two tasks: b goes first, then they alternate while both wait.
    QList<ClientScheduler::Task> order;
    while (!running.empty()) {
        const ClientScheduler::Task done = running.front();
        running.pop_front();
        if (const auto next = scheduler.finished(clientOf[done], Lane::Bulk, 1ms, false, start)) {
            order.append(*next);
            running.push_back(*next);
        }
    }
    QCOMPARE(order, (QList<ClientScheduler::Task>{5, 3, 6, 4, 7, 8}));
    QCOMPARE(scheduler.waiting(), 0u);
    QCOMPARE(scheduler.clientsHeld(), 0u);
}

void ClientSchedulerTest::aClientThatComesToWaitGoesAheadOfThoseThatRan()
{
    // Forty clients keep two tasks each on the two heavy workers, one running at a time each; a
    // client that comes takes the next worker freed, not the last of forty.
    ClientScheduler scheduler(fourWorkers());
    std::deque<ClientScheduler::Task> running;
    std::map<ClientScheduler::Task, std::string> clientOf;
    ClientScheduler::Task task = 0;
    const auto submit = [&](const std::string &client) {
        clientOf[++task] = client;
        const Verdict verdict = scheduler.submit(client, Lane::Heavy, task, start).verdict;
        if (verdict == Verdict::Run)
            running.push_back(task);
        return verdict;
    };
    for (int round = 0; round < 2; ++round) {
        for (int client = 0; client < 40; ++client)
            submit(std::to_string(client));
    }
    // Each finished task's client sends its next one.
    const auto finishOne = [&] {
        const std::string client = clientOf[running.front()];
        running.pop_front();
        const auto next = scheduler.finished(client, Lane::Heavy, 500ms, false, start);
        if (next)
            running.push_back(*next);
        submit(client);
        return next;
    };
    // Halfway through a round.
    for (int i = 0; i < 100; ++i)
        finishOne();
    QCOMPARE(submit("newcomer"), Verdict::Wait);
    const ClientScheduler::Task newcomers = task;
    QCOMPARE(finishOne(), std::optional<ClientScheduler::Task>(newcomers));
}

// Two clients fill one lane; a third client's task on each lane.
void ClientSchedulerTest::eachLaneHasWorkersOfItsOwn_data()
{
    QTest::addColumn<Lane>("full");
    QTest::addColumn<Lane>("lane");
    QTest::addColumn<Verdict>("verdict");
    QTest::newRow("a page view beside full uploads") << Lane::Bulk << Lane::Prompt << Verdict::Run;
    QTest::newRow("an upload beside full page views") << Lane::Prompt << Lane::Bulk << Verdict::Run;
    QTest::newRow("a small check beside heavy checks") << Lane::Heavy << Lane::Bulk << Verdict::Run;
    QTest::newRow("a heavy check beside small checks") << Lane::Bulk << Lane::Heavy << Verdict::Run;
    QTest::newRow("a heavy check beside heavy checks")
        << Lane::Heavy << Lane::Heavy << Verdict::Wait;
    QTest::newRow("an upload beside uploads") << Lane::Bulk << Lane::Bulk << Verdict::Wait;
}

void ClientSchedulerTest::eachLaneHasWorkersOfItsOwn()
{
    QFETCH(Lane, full);
    QFETCH(Lane, lane);
    QFETCH(Verdict, verdict);
    ClientScheduler scheduler(fourWorkers());
    ClientScheduler::Task task = 0;
    for (const char *client : {"a", "b"}) {
        for (int i = 0; i < 4; ++i)
            scheduler.submit(client, full, ++task, start);
    }
    // Two heavy checks at once, one a client, so that each has a core.
    QCOMPARE(scheduler.running(), full == Lane::Heavy ? 2u : 4u);
    QCOMPARE(scheduler.submit("c", lane, ++task, start).verdict, verdict);
}

void ClientSchedulerTest::laterWorkIsNeverRefused()
{
    ClientScheduler scheduler(fourWorkers());
    ClientScheduler::Task task = 0;
    for (int i = 0; i < 10; ++i)
        scheduler.submit("busy", Lane::Bulk, ++task, start);
    QCOMPARE(scheduler.submit("busy", Lane::Bulk, ++task, start).verdict, Verdict::Busy);
    // A page's later pieces past the queue's bound still wait their turn.
    for (int i = 0; i < 40; ++i)
        QCOMPARE(scheduler.resume("busy", Lane::Bulk, ++task), Verdict::Wait);
    scheduler.submit("refused", Lane::Bulk, ++task, start);
    scheduler.finished("refused", Lane::Bulk, 10s, true, start);
    QCOMPARE(scheduler.submit("refused", Lane::Bulk, ++task, start).verdict, Verdict::OverBudget);
    QCOMPARE(scheduler.resume("refused", Lane::Bulk, ++task), Verdict::Run);
}

void ClientSchedulerTest::laterWorkRunsAheadOfNewRequests()
{
    ClientScheduler scheduler({1, 1, 8, 4000ms, 50ms});
    scheduler.submit("a", Lane::Bulk, 1, start);
    scheduler.submit("a", Lane::Bulk, 2, start);
    scheduler.resume("a", Lane::Bulk, 3);
    QCOMPARE(scheduler.finished("a", Lane::Bulk, 1ms, false, start),
             std::optional<ClientScheduler::Task>(3));
    QCOMPARE(scheduler.finished("a", Lane::Bulk, 1ms, false, start),
             std::optional<ClientScheduler::Task>(2));
}

void ClientSchedulerTest::withdrawingLeavesLaterWorkUnlessAll()
{
    ClientScheduler scheduler({1, 1, 8, 4000ms, 50ms});
    scheduler.submit("a", Lane::Bulk, 1, start);
    scheduler.submit("a", Lane::Bulk, 2, start);
    scheduler.resume("a", Lane::Bulk, 3);
    scheduler.submit("b", Lane::Bulk, 4, start);
    QCOMPARE(scheduler.withdrawNew(), (std::vector<ClientScheduler::Task>{2, 4}));
    QCOMPARE(scheduler.waiting(), 1u);
    QCOMPARE(scheduler.finished("a", Lane::Bulk, 1ms, false, start),
             std::optional<ClientScheduler::Task>(3));
    scheduler.resume("a", Lane::Bulk, 5);
    QCOMPARE(scheduler.withdrawAll(), (std::vector<ClientScheduler::Task>{5}));
    QCOMPARE(scheduler.finished("a", Lane::Bulk, 1ms, false, start), std::nullopt);
    QCOMPARE(scheduler.waiting(), 0u);
    QCOMPARE(scheduler.clientsHeld(), 0u);
}

void ClientSchedulerTest::refusedWorkSpendsTheBudget()
{
    ClientScheduler scheduler(fourWorkers());
    ClientScheduler::Task task = 0;
    for (int i = 0; i < 5; ++i) {
        QCOMPARE(scheduler.submit("refused", Lane::Heavy, ++task, start).verdict, Verdict::Run);
        scheduler.finished("refused", Lane::Heavy, 900ms, true, start);
    }
    const ClientScheduler::Decision decision =
        scheduler.submit("refused", Lane::Prompt, ++task, start);
    QCOMPARE(decision.verdict, Verdict::OverBudget);
    // 0.5 s over the budget, regained at 50 ms a second.
    QCOMPARE(decision.retryAfter, 11s);
    QVERIFY(scheduler.overBudget("refused", start));
    QVERIFY(!scheduler.overBudget("other", start));
    QCOMPARE(scheduler.submit("other", Lane::Prompt, ++task, start).verdict, Verdict::Run);
}

void ClientSchedulerTest::budgetComesBackWithTime()
{
    ClientScheduler scheduler(fourWorkers());
    scheduler.submit("refused", Lane::Bulk, 1, start);
    scheduler.finished("refused", Lane::Bulk, 5s, true, start);
    const std::optional<std::chrono::seconds> retryAfter = scheduler.overBudget("refused", start);
    QVERIFY(retryAfter);
    QVERIFY(scheduler.overBudget("refused", start + *retryAfter - 1s));
    QVERIFY(!scheduler.overBudget("refused", start + *retryAfter));
    QCOMPARE(scheduler.submit("refused", Lane::Bulk, 2, start + *retryAfter).verdict, Verdict::Run);
}

void ClientSchedulerTest::workThatIsNotRefusedCostsNoBudget()
{
    ClientScheduler scheduler(fourWorkers());
    for (ClientScheduler::Task task = 1; task <= 10; ++task) {
        QCOMPARE(scheduler.submit("busy", Lane::Bulk, task, start).verdict, Verdict::Run);
        scheduler.finished("busy", Lane::Bulk, 2s, false, start);
    }
    QVERIFY(!scheduler.overBudget("busy", start));
    QCOMPARE(scheduler.clientsOwing(), 0u);
}

void ClientSchedulerTest::subscriberSharesFourClientsWorkers()
{
    // Sixteen workers, two a client: one subscriber's clients run eight at once.
    ClientScheduler scheduler({16, 2, 8, 4000ms, 50ms, 2, 4}, subscriberOf);
    ClientScheduler::Task task = 0;
    for (int client = 0; client < 8; ++client) {
        for (int i = 0; i < 2; ++i)
            scheduler.submit("a/" + std::to_string(client), Lane::Prompt, ++task, start);
    }
    QCOMPARE(scheduler.running(), 8u);
    QCOMPARE(scheduler.waiting(), 8u);
    // The ceiling is on top of a client's own share, and other subscribers keep theirs.
    QCOMPARE(scheduler.submit("b/0", Lane::Prompt, ++task, start).verdict, Verdict::Run);
    QCOMPARE(scheduler.submit("alone", Lane::Prompt, ++task, start).verdict, Verdict::Run);
    // A freed worker of the subscriber goes to its next client in turn: a/4's first task.
    QCOMPARE(scheduler.finished("a/0", Lane::Prompt, 1ms, false, start),
             std::optional<ClientScheduler::Task>(9));
}

void ClientSchedulerTest::subscriberSharesFourClientsQueues()
{
    // One worker: every later task waits; eight a client, 32 for the subscriber.
    ClientScheduler scheduler({1, 1, 8, 4000ms, 50ms, 1, 4}, subscriberOf);
    ClientScheduler::Task task = 0;
    scheduler.submit("a/0", Lane::Prompt, ++task, start);
    int waiting = 0;
    for (int client = 0; client < 8; ++client) {
        for (int i = 0; i < 8; ++i) {
            waiting += scheduler.submit("a/" + std::to_string(client), Lane::Prompt, ++task, start)
                           .verdict == Verdict::Wait;
        }
    }
    QCOMPARE(waiting, 32);
    QCOMPARE(scheduler.submit("b/0", Lane::Prompt, ++task, start).verdict, Verdict::Wait);
}

void ClientSchedulerTest::subscriberSharesFourClientsBudgets()
{
    ClientScheduler scheduler(fourWorkers(), subscriberOf);
    ClientScheduler::Task task = 0;
    // Each client spends 3.5 s of its 4 s; the subscriber's 16 s are spent by the fifth.
    for (int client = 0; client < 5; ++client) {
        const std::string name = "a/" + std::to_string(client);
        QCOMPARE(scheduler.submit(name, Lane::Bulk, ++task, start).verdict, Verdict::Run);
        scheduler.finished(name, Lane::Bulk, 3500ms, true, start);
    }
    const ClientScheduler::Decision decision = scheduler.submit("a/9", Lane::Bulk, ++task, start);
    QCOMPARE(decision.verdict, Verdict::OverBudget);
    // 1.5 s over 16 s, regained at four times 50 ms a second.
    QCOMPARE(decision.retryAfter, 8s);
    QCOMPARE(scheduler.submit("b/0", Lane::Bulk, ++task, start).verdict, Verdict::Run);
    QCOMPARE(scheduler.submit("a/9", Lane::Bulk, ++task, start + 8s).verdict, Verdict::Run);
}

void ClientSchedulerTest::clientsAreForgottenOnceIdleAndWhole()
{
    ClientScheduler scheduler(fourWorkers(), subscriberOf);
    ClientScheduler::Clock::time_point now = start;
    // One refused request (a 404) from each of 60,000 clients, a thousand a second.
    for (int client = 0; client < 60'000; ++client) {
        const std::string name = std::to_string(client % 1000) + "/" + std::to_string(client);
        now += 1ms;
        scheduler.submit(name, Lane::Prompt, ClientScheduler::Task(client), now);
        scheduler.finished(name, Lane::Prompt, 100us, true, now);
        QVERIFY2(scheduler.clientsOwing() < 1000, "the clients that owe stay few");
    }
    QCOMPARE(scheduler.clientsHeld(), 0u);
    // Nothing is kept of a client that is whole again once the book is next passed over.
    scheduler.submit("late", Lane::Prompt, 1, now + 1min);
    scheduler.finished("late", Lane::Prompt, 100us, true, now + 1min);
    QVERIFY(scheduler.clientsOwing() < 128);
}

void ClientSchedulerTest::refusedWorkBookForgetsThoseWholeAgain()
{
    RefusedWorkBook book(4000ms, 50ms);
    for (int client = 0; client < 100; ++client)
        book.charge(std::to_string(client), 1s, start);
    QCOMPARE(book.size(), 100u);
    // 1 s owed is regained in 20 s: until then each is still written down.
    book.charge("late", 1s, start + 19s);
    QCOMPARE(book.size(), 101u);
    QVERIFY(!book.overBudget("0", start + 19s));
    for (int client = 0; client < 100; ++client)
        book.charge("after" + std::to_string(client), 1ms, start + 20s);
    QVERIFY(book.size() < 128);
    // A client written down again owes what is left of its debt plus the new one.
    book.charge("late", 4s, start + 20s);
    QCOMPARE(book.overBudget("late", start + 20s), std::optional<std::chrono::seconds>(20s));
}

QTEST_GUILESS_MAIN(ClientSchedulerTest)
#include "tst_clientscheduler.moc"
