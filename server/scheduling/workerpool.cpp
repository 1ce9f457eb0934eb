// SPDX-License-Identifier: MIT
#include "server/scheduling/workerpool.h"

#include "server/serverlimits.h"

#include <algorithm>

using Clock = std::chrono::steady_clock;

WorkerPool::WorkerPool(SchedulingLimits limits) : m_scheduler(limits)
{
    for (unsigned i = 0; i < limits.workers; ++i)
        m_threads.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool()
{
    drain();
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_ready.notify_all();
    for (std::thread &thread : m_threads)
        thread.join();
}

void WorkerPool::submit(const std::string &client, Task task)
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
        m_runnable.push_back(id);
        m_pending.emplace(id, Pending{client, std::move(task)});
        lock.unlock();
        m_ready.notify_one();
        return;
    case ClientScheduler::Verdict::Wait:
        m_pending.emplace(id, Pending{client, std::move(task)});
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

void WorkerPool::work()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_ready.wait(lock, [this] { return m_stopping || !m_runnable.empty(); });
        if (m_runnable.empty())
            return;
        const ClientScheduler::Task id = m_runnable.front();
        m_runnable.pop_front();
        Pending pending = std::move(m_pending.at(id));
        const std::optional<std::chrono::seconds> overBudget =
            m_scheduler.overBudget(pending.client, Clock::now());
        lock.unlock();
        const Clock::time_point started = Clock::now();
        const bool refused = overBudget ? (pending.task({Turn::OverBudget, *overBudget}), false)
                                        : pending.task({Turn::Run, {}});
        const auto spent =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
        pending.task = nullptr;
        lock.lock();
        m_pending.erase(id);
        if (const auto next = m_scheduler.finished(pending.client, spent, refused, Clock::now()))
            m_runnable.push_back(*next);
        if (m_pending.empty())
            m_idle.notify_all();
    }
}

unsigned workerCount()
{
    return std::max(limits::minWorkers, 2 * std::max(1u, std::thread::hardware_concurrency()));
}
