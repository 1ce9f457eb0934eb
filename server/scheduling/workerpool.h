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

// Threads that run work which may block (image checks, page rendering, database calls, file
// writes) for many clients, shared as ClientScheduler decides. Each lane has threads enough for
// every task the scheduler lets run on it, and the bulk and heavy lanes' run at a lower CPU
// priority, so that a cheap request of one client takes a core ahead of another client's image
// checks instead of waiting out their time slices.
//
// Every task is called exactly once: with a Run turn on a worker, or with a refusal, at once on
// the caller's thread, on a worker when its client spent its budget while it waited, or on the
// thread that drains or stops the pool.
class WorkerPool
{
public:
    // The task's answer: whether its result was refused, which counts its time against the
    // client's budget.
    using Task = std::function<bool(Turn turn)>;

    explicit WorkerPool(SchedulingLimits limits, SubscriberOf subscriberOf = {});
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    // The first work of a new request. Refused when the client's queue is full (Busy), when it
    // spent its budget of refused work (OverBudget), and once the pool drains (Stopping).
    void submit(const std::string &client, Lane lane, Task task);

    // Later work of a request already taken: a begun reply's next pieces, an upload's body and
    // its end. It waits its turn among the client's tasks but is never refused, neither for the
    // client's queue or budget nor while the pool drains; only once the pool has stopped.
    void continueRequest(const std::string &client, Lane lane, Task task);

    // The seconds after which the client may ask again when it spent its budget of refused work.
    std::optional<std::chrono::seconds> overBudget(const std::string &client) const;

    // The start of a graceful stop: refuses new requests from now on, those waiting included,
    // lets the later work of requests taken go on, and returns once no task runs or waits, or
    // at `deadline`: whether none is left. Later work that comes after it returned still runs.
    bool drain(std::chrono::steady_clock::time_point deadline =
                   std::chrono::steady_clock::time_point::max());

    // The end of a stop: refuses every task from now on, those waiting included, and returns
    // once none runs.
    void stop();

    unsigned busyWorkers() const;
    unsigned queuedTasks() const;

private:
    struct Pending
    {
        std::string client;
        Lane lane;
        Task task;
        // Later work of a request taken, which its client's budget never refuses.
        bool resumed = false;
    };

    void work(Lane lane);
    // Hands a task the scheduler let run to its lane's threads; needs the lock.
    void makeRunnable(ClientScheduler::Task id);
    // Keeps a task the scheduler took, running or waiting; needs the lock.
    void keep(ClientScheduler::Task id, ClientScheduler::Verdict verdict, Pending pending);
    // Refuses the tasks the scheduler gave back, then waits until no task is left or the
    // deadline has come; takes the lock.
    bool refuseAndWait(std::unique_lock<std::mutex> &lock,
                       const std::vector<ClientScheduler::Task> &withdrawn,
                       std::chrono::steady_clock::time_point deadline);

    // Everything below but m_threads is guarded by m_mutex; the tasks themselves run without
    // it. m_threads is the constructor's and the destructor's alone.
    mutable std::mutex m_mutex;
    std::array<std::condition_variable, laneCount> m_ready;
    std::condition_variable m_idle;
    ClientScheduler m_scheduler;
    ClientScheduler::Task m_nextId = 0;
    std::unordered_map<ClientScheduler::Task, Pending> m_pending;
    // Tasks the scheduler let run that no worker has picked up yet, per lane.
    std::array<std::deque<ClientScheduler::Task>, laneCount> m_runnable;
    bool m_draining = false;
    bool m_stopped = false;
    bool m_exiting = false;
    std::vector<std::thread> m_threads;
};

// Workers for this machine: two per core, at least limits::minWorkers.
unsigned workerCount();
