// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

// How the workers are shared between clients (the service's figures are in serverlimits.h).
struct SchedulingLimits
{
    unsigned workers;
    // Tasks of one client running at once; the rest of the pool stays for the others.
    unsigned perClientRunning;
    // Tasks of one client waiting for a worker; one more is refused as busy.
    unsigned perClientWaiting;
    // Worker time a client may spend on work whose result was refused, all at once...
    std::chrono::milliseconds refusedWorkBudget;
    // ...and regains per second.
    std::chrono::milliseconds refusedWorkRegainedPerSecond;
};

// Which task runs when, for tasks of many clients on a fixed number of workers: no client runs
// more than its share at once, clients with waiting tasks take turns as workers free up, a
// client's queue is bounded, and a client that spent its budget of refused work gets no more
// work until it has regained some. Plain logic on values, safe only under one lock.
class ClientScheduler
{
public:
    using Clock = std::chrono::steady_clock;
    using Task = std::uint64_t;

    enum class Verdict
    {
        Run,        // take a worker now
        Wait,       // queued; a later finished() hands it out
        Busy,       // the client's queue is full: 503
        OverBudget, // the client spent its refused work: 429
    };

    struct Decision
    {
        Verdict verdict = Verdict::Run;
        std::chrono::seconds retryAfter{0};
    };

    explicit ClientScheduler(SchedulingLimits limits);

    // A new task of the client.
    Decision submit(const std::string &client, Task task, Clock::time_point now);

    // What a task that a worker is about to run must do instead when its client spent its budget
    // of refused work while the task waited.
    std::optional<std::chrono::seconds> overBudget(const std::string &client,
                                                   Clock::time_point now) const;

    // A task of the client ended after `spent` on its worker, its result refused or not. Returns
    // the waiting task the freed worker runs next, if any may run.
    std::optional<Task> finished(const std::string &client, std::chrono::microseconds spent,
                                 bool refused, Clock::time_point now);

    unsigned running() const { return m_running; }
    unsigned waiting() const { return m_waiting; }

private:
    struct ClientState
    {
        unsigned running = 0;
        std::deque<Task> waiting;
        // Budget of refused work left, in microseconds, as of `at`.
        std::int64_t budget = 0;
        Clock::time_point at;
    };

    std::int64_t budgetAt(const ClientState &state, Clock::time_point now) const;
    void forgetIfIdle(std::map<std::string, ClientState>::iterator client, Clock::time_point now);

    SchedulingLimits m_limits;
    std::map<std::string, ClientState> m_clients;
    // Clients with waiting tasks, in the order of their turns.
    std::deque<std::string> m_turns;
    unsigned m_running = 0;
    unsigned m_waiting = 0;
};
