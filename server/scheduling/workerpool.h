// SPDX-License-Identifier: MIT
#pragma once

#include "server/scheduling/clientscheduler.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

// When a task is told to run: on a worker, or refused without running.
struct Turn
{
    enum Kind
    {
        Run,
        Busy,       // the client's queue was full
        OverBudget, // the client spent its budget of refused work
        Stopping,   // the pool is shutting down
    };
    Kind kind = Run;
    std::chrono::seconds retryAfter{0};
};

// Which of the pool's threads run a task. Prompt work is what a request's head needs before it
// can be answered (a route: a page view, an image opened); bulk work is what grows with what a
// client chooses to send or fetch (a body's writes and checks, a long reply's later pieces). Each
// lane has threads enough for every task the scheduler lets run, and the bulk lane's run at a
// lower CPU priority, so that a cheap request of one client takes a core ahead of another
// client's image checks instead of waiting out their time slices.
enum class Lane
{
    Prompt,
    Bulk,
};

// Threads that run work which may block (image checks, page rendering, database calls, file
// writes) for many clients, shared as ClientScheduler decides. Every task is called exactly once:
// with a Run turn on a worker, or with a refusal, at once on the caller's thread or on a worker
// when its client spent its budget while it waited.
class WorkerPool
{
public:
    // The task's answer: whether its result was refused, which counts its time against the
    // client's budget.
    using Task = std::function<bool(Turn turn)>;

    explicit WorkerPool(SchedulingLimits limits);
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    void submit(const std::string &client, Lane lane, Task task);

    // Work of a request already admitted (a body's later pieces, a begun reply's later pieces):
    // never refused as busy or over budget, and still run while the pool drains for a stop.
    void continueRequest(const std::string &client, Lane lane, Task task);

    // The seconds after which the client may ask again when it spent its budget of refused work.
    std::optional<std::chrono::seconds> overBudget(const std::string &client) const;

    // Refuses new tasks and waits until none runs or waits.
    void drain();

    unsigned busyWorkers() const;
    unsigned queuedTasks() const;

private:
    struct Pending
    {
        std::string client;
        Lane lane;
        Task task;
        // Run outside the scheduler's shares (continueRequest).
        bool admitted = false;
    };

    void work(Lane lane);
    // Hands a task the scheduler let run to its lane's threads; needs the lock.
    void makeRunnable(ClientScheduler::Task id);

    mutable std::mutex m_mutex;
    std::array<std::condition_variable, 2> m_ready;
    std::condition_variable m_idle;
    ClientScheduler m_scheduler;
    ClientScheduler::Task m_nextId = 0;
    std::unordered_map<ClientScheduler::Task, Pending> m_pending;
    // Tasks the scheduler let run that no worker has picked up yet, per lane.
    std::array<std::deque<ClientScheduler::Task>, 2> m_runnable;
    bool m_draining = false;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

// Workers for this machine: two per core, at least limits::minWorkers.
unsigned workerCount();
