// SPDX-License-Identifier: MIT
#include "server/scheduling/workerpool.h"

#include "server/serverlimits.h"

#include <algorithm>
#include <sys/resource.h>
#include <unistd.h>

using Clock = std::chrono::steady_clock;

namespace {

// Runs tasks on separate threads for each lane, while m_scheduler decides which task may go next.
// A task that is taken stays in m_pending until it has run or been withdrawn; once allowed to run,
// its id also passes through m_runnable to a thread of its lane. That thread reports the finished
// task to the scheduler, which may name another to start. Tasks are called with m_mutex released,
// so a slow one does not hold up the callers of the pool.
const Turn stopping{Turn::Stopping, std::chrono::seconds(1)};

} // namespace

WorkerPool::WorkerPool(SchedulingLimits limits, SubscriberOf subscriberOf)
    : m_scheduler(limits, std::move(subscriberOf))
{
    for (const Lane lane : {Lane::Prompt, Lane::Bulk, Lane::Heavy}) {
        const unsigned threads = lane == Lane::Heavy ? limits.heavyWorkers : limits.workers;
        for (unsigned i = 0; i < threads; ++i)
            m_threads.emplace_back([this, lane] { work(lane); });
    }
}

WorkerPool::~WorkerPool()
{
    // The threads must still be alive here, since stop() waits for them to finish their tasks. It
    // returns with m_pending empty, so none is left behind when they exit.
    stop();
    {
        // Set under the lock, so that a worker cannot test the flag, miss the notification and
        // then sleep for good.
        std::lock_guard lock(m_mutex);
        m_exiting = true;
    }
    for (std::condition_variable &ready : m_ready)
        ready.notify_all();
    for (std::thread &thread : m_threads)
        thread.join();
}

void WorkerPool::keep(ClientScheduler::Task id, ClientScheduler::Verdict verdict, Pending pending)
{
    m_pending.emplace(id, std::move(pending));
    if (verdict == ClientScheduler::Verdict::Run)
        makeRunnable(id);
}

void WorkerPool::submit(const std::string &client, Lane lane, Task task)
{
    std::unique_lock lock(m_mutex);
    if (m_draining) {
        lock.unlock();
        task(stopping);
        return;
    }
    const ClientScheduler::Task id = ++m_nextId;
    const ClientScheduler::Decision decision = m_scheduler.submit(client, lane, id, Clock::now());
    switch (decision.verdict) {
    case ClientScheduler::Verdict::Run:
    case ClientScheduler::Verdict::Wait:
        // A task that must wait is only stored; it becomes runnable when a worker's call to
        // finished() returns its id.
        keep(id, decision.verdict, Pending{client, lane, std::move(task), false});
        return;
    case ClientScheduler::Verdict::Busy:
        lock.unlock();
        task({Turn::Busy, decision.retryAfter});
        return;
    case ClientScheduler::Verdict::OverBudget:
        lock.unlock();
        task({Turn::OverBudget, decision.retryAfter});
        return;
    }
}

void WorkerPool::continueRequest(const std::string &client, Lane lane, Task task)
{
    std::unique_lock lock(m_mutex);
    if (m_stopped) {
        lock.unlock();
        task(stopping);
        return;
    }
    const ClientScheduler::Task id = ++m_nextId;
    keep(id, m_scheduler.resume(client, lane, id), Pending{client, lane, std::move(task), true});
}

std::optional<std::chrono::seconds> WorkerPool::overBudget(const std::string &client) const
{
    std::lock_guard lock(m_mutex);
    return m_scheduler.overBudget(client, Clock::now());
}

bool WorkerPool::drain(Clock::time_point deadline)
{
    std::unique_lock lock(m_mutex);
    m_draining = true;
    return refuseAndWait(lock, m_scheduler.withdrawNew(), deadline);
}

void WorkerPool::stop()
{
    std::unique_lock lock(m_mutex);
    m_draining = true;
    m_stopped = true;
    refuseAndWait(lock, m_scheduler.withdrawAll(), Clock::time_point::max());
}

bool WorkerPool::refuseAndWait(std::unique_lock<std::mutex> &lock,
                               const std::vector<ClientScheduler::Task> &withdrawn,
                               Clock::time_point deadline)
{
    std::vector<Task> refused;
    for (const ClientScheduler::Task id : withdrawn) {
        const auto found = m_pending.find(id);
        // Moved out under the lock, because m_pending may change while the refusals run without
        // it.
        refused.push_back(std::move(found->second.task));
        m_pending.erase(found);
    }
    lock.unlock();
    for (const Task &task : refused)
        task(stopping);
    lock.lock();
    // Running tasks count too: work() erases an entry only after its task has been called.
    const auto idle = [this] {
        return m_pending.empty();
    };
    // The largest time point means no deadline; a timed wait could overflow when converting it
    // between clocks.
    if (deadline == Clock::time_point::max()) {
        m_idle.wait(lock, idle);
        return true;
    }
    return m_idle.wait_until(lock, deadline, idle);
}

unsigned WorkerPool::busyWorkers() const
{
    std::lock_guard lock(m_mutex);
    return m_scheduler.running();
}

unsigned WorkerPool::queuedTasks() const
{
    std::lock_guard lock(m_mutex);
    return m_scheduler.waiting();
}

void WorkerPool::makeRunnable(ClientScheduler::Task id)
{
    const auto lane = std::size_t(m_pending.at(id).lane);
    m_runnable[lane].push_back(id);
    m_ready[lane].notify_one();
}

// The thread id makes setpriority change this worker alone, as Linux keeps a nice value for each
// thread.
void WorkerPool::work(Lane lane)
{
    // Only ever lowered: a thread may not raise its priority again without privileges.
    if (lane != Lane::Prompt)
        ::setpriority(PRIO_PROCESS, id_t(::gettid()), limits::bulkWorkNiceness);
    std::deque<ClientScheduler::Task> &runnable = m_runnable[std::size_t(lane)];
    std::condition_variable &ready = m_ready[std::size_t(lane)];
    std::unique_lock lock(m_mutex);
    for (;;) {
        ready.wait(lock, [this, &runnable] { return m_exiting || !runnable.empty(); });
        if (runnable.empty())
            return;
        const ClientScheduler::Task id = runnable.front();
        runnable.pop_front();
        // Only the contents are moved out. The entry itself stays until the task is done, so that
        // a drain or stop goes on waiting for it.
        Pending pending = std::move(m_pending.at(id));
        const std::optional<std::chrono::seconds> overBudget =
            pending.resumed ? std::nullopt : m_scheduler.overBudget(pending.client, Clock::now());
        lock.unlock();
        const Clock::time_point started = Clock::now();
        // The comma expression discards the answer of a task turned away for its budget, so that
        // being refused a run is not charged as refused work.
        const bool refused = overBudget ? (pending.task({Turn::OverBudget, *overBudget}), false)
                                        : pending.task({Turn::Run, {}});
        const auto spent =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
        // Frees what the task captured while the lock is not held, and before a waiting drain or
        // stop can be told that the pool is idle.
        pending.task = nullptr;
        lock.lock();
        m_pending.erase(id);
        if (const auto next =
                m_scheduler.finished(pending.client, lane, spent, refused, Clock::now()))
            makeRunnable(*next);
        if (m_pending.empty())
            m_idle.notify_all();
    }
}

// An unknown core count is reported as 0 and taken as one core. Two cores give max(8, 4) = 8
// workers, sixteen give 32.
unsigned workerCount()
{
    return std::max(limits::minWorkers, 2 * std::max(1u, std::thread::hardware_concurrency()));
}
