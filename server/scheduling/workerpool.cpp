// SPDX-License-Identifier: MIT
#include "server/scheduling/workerpool.h"

#include "server/serverlimits.h"

#include <algorithm>
#include <sys/resource.h>
#include <unistd.h>

using Clock = std::chrono::steady_clock;

namespace {

std::size_t indexOf(Lane lane)
{
    return lane == Lane::Prompt ? 0 : 1;
}

} // namespace

WorkerPool::WorkerPool(SchedulingLimits limits) : m_scheduler(limits)
{
    for (const Lane lane : {Lane::Prompt, Lane::Bulk}) {
        for (unsigned i = 0; i < limits.workers; ++i)
            m_threads.emplace_back([this, lane] { work(lane); });
    }
}

WorkerPool::~WorkerPool()
{
    drain();
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    for (std::condition_variable &ready : m_ready)
        ready.notify_all();
    for (std::thread &thread : m_threads)
        thread.join();
}

void WorkerPool::submit(const std::string &client, Lane lane, Task task)
{
    std::unique_lock lock(m_mutex);
    if (m_draining) {
        lock.unlock();
        task({Turn::Stopping, std::chrono::seconds(1)});
        return;
    }
    const ClientScheduler::Task id = ++m_nextId;
    const ClientScheduler::Decision decision = m_scheduler.submit(client, id, Clock::now());
    switch (decision.verdict) {
    case ClientScheduler::Verdict::Run:
        m_pending.emplace(id, Pending{client, lane, std::move(task)});
        makeRunnable(id);
        return;
    case ClientScheduler::Verdict::Wait:
        m_pending.emplace(id, Pending{client, lane, std::move(task)});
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
    if (m_stopping) {
        lock.unlock();
        task({Turn::Stopping, std::chrono::seconds(1)});
        return;
    }
    const ClientScheduler::Task id = ++m_nextId;
    m_pending.emplace(id, Pending{client, lane, std::move(task), true});
    makeRunnable(id);
}

std::optional<std::chrono::seconds> WorkerPool::overBudget(const std::string &client) const
{
    std::lock_guard lock(m_mutex);
    return m_scheduler.overBudget(client, Clock::now());
}

void WorkerPool::drain()
{
    std::unique_lock lock(m_mutex);
    m_draining = true;
    m_idle.wait(lock, [this] { return m_pending.empty(); });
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
    const std::size_t lane = indexOf(m_pending.at(id).lane);
    m_runnable[lane].push_back(id);
    m_ready[lane].notify_one();
}

void WorkerPool::work(Lane lane)
{
    // Only ever lowered: a thread may not raise its priority again without privileges.
    if (lane == Lane::Bulk)
        ::setpriority(PRIO_PROCESS, id_t(::gettid()), limits::bulkWorkNiceness);
    std::deque<ClientScheduler::Task> &runnable = m_runnable[indexOf(lane)];
    std::condition_variable &ready = m_ready[indexOf(lane)];
    std::unique_lock lock(m_mutex);
    for (;;) {
        ready.wait(lock, [this, &runnable] { return m_stopping || !runnable.empty(); });
        if (runnable.empty())
            return;
        const ClientScheduler::Task id = runnable.front();
        runnable.pop_front();
        Pending pending = std::move(m_pending.at(id));
        const std::optional<std::chrono::seconds> overBudget =
            pending.admitted ? std::nullopt : m_scheduler.overBudget(pending.client, Clock::now());
        lock.unlock();
        const Clock::time_point started = Clock::now();
        const bool refused = overBudget ? (pending.task({Turn::OverBudget, *overBudget}), false)
                                        : pending.task({Turn::Run, {}});
        const auto spent =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
        pending.task = nullptr;
        lock.lock();
        m_pending.erase(id);
        const std::optional<ClientScheduler::Task> next =
            pending.admitted ? std::nullopt
                             : m_scheduler.finished(pending.client, spent, refused, Clock::now());
        if (next)
            makeRunnable(*next);
        if (m_pending.empty())
            m_idle.notify_all();
    }
}

unsigned workerCount()
{
    return std::max(limits::minWorkers, 2 * std::max(1u, std::thread::hardware_concurrency()));
}
