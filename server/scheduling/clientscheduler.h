// SPDX-License-Identifier: MIT
#pragma once

#include "server/scheduling/refusedwork.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Which of the workers run a task. Prompt work is what a request's head needs before it can be
// answered (a route: a page view, an image opened); bulk work is what grows with what a client
// chooses to send or fetch (a body's writes and small checks, a long reply's later pieces); heavy
// work is a check that keeps a core busy for long (a large image's decode). Each lane has
// workers of its own that no other lane's tasks can take, so that a page view never waits for
// an upload and a small image's check never waits for a large one's.
enum class Lane
{
    Prompt,
    Bulk,
    Heavy,
};
inline constexpr std::size_t laneCount = 3;

// How the workers are shared between clients (the service's figures are in serverlimits.h).
struct SchedulingLimits
{
    // Tasks running at once on the prompt lane, and on the bulk lane.
    unsigned workers;
    // Tasks of one client running at once on each of those lanes; the rest stays for the others.
    unsigned perClientRunning;
    // Tasks of one client waiting for a worker; one more new request is refused as busy.
    unsigned perClientWaiting;
    // Worker time a client may spend on work whose result was refused, all at once...
    std::chrono::milliseconds refusedWorkBudget;
    // ...and regains per second.
    std::chrono::milliseconds refusedWorkRegainedPerSecond;
    // Heavy tasks running at once: one a core, so that each runs at full speed; a client runs
    // half of them.
    unsigned heavyWorkers = std::max(1u, std::thread::hardware_concurrency());
    // The clients that one subscriber holds together (the networks of one customer) share this
    // many times one client's running tasks, queue and budget, on top of each client's own.
    unsigned subscriberFactor = 4;
};

// The subscriber a client belongs to, or an empty string for none of more than one client.
using SubscriberOf = std::function<std::string(const std::string &client)>;

// Which task runs when, for tasks of many clients on a fixed number of workers per lane: no
// client (and no subscriber) runs more than its share of a lane at once, clients with waiting
// tasks take turns as workers free up (each task a turn, a client that comes to wait ahead of
// those that ran more), a client's queue of new requests is bounded, and a client
// that spent its budget of refused work gets no new request taken until it has regained some.
// The later work of a request already taken is never refused: it waits its turn, ahead of its
// client's new requests. Only clients with tasks are held here. Plain logic on values, safe
// only under one lock.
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

    explicit ClientScheduler(SchedulingLimits limits, SubscriberOf subscriberOf = {});

    // The first task of a new request of the client.
    Decision submit(const std::string &client, Lane lane, Task task, Clock::time_point now);

    // A later task of a request already taken: Run or Wait.
    Verdict resume(const std::string &client, Lane lane, Task task);

    // When the client (or its subscriber) spent its budget of refused work: the seconds after
    // which it may ask again.
    std::optional<std::chrono::seconds> overBudget(const std::string &client,
                                                   Clock::time_point now) const;

    // A task of the client on the lane ended after `spent` on its worker, its result refused or
    // not. Returns the waiting task the freed worker runs next, if any may run.
    std::optional<Task> finished(const std::string &client, Lane lane,
                                 std::chrono::microseconds spent, bool refused,
                                 Clock::time_point now);

    // Takes every waiting task of a new request out of the queues, for refusal.
    std::vector<Task> withdrawNew();
    // Takes every waiting task out of the queues, for refusal.
    std::vector<Task> withdrawAll();

    // Tasks running, waiting, on every lane.
    unsigned running() const;
    unsigned waiting() const;
    // Clients and subscribers held for their tasks, and those written down for refused work.
    std::size_t clientsHeld() const { return m_clients.size() + m_subscribers.size(); }
    std::size_t clientsOwing() const { return m_clientsOwe.size() + m_subscribersOwe.size(); }

private:
    struct Queue
    {
        unsigned running = 0;
        // Later tasks of requests taken, run first, then new requests'. Short: bounded by the
        // client's connections and queue.
        std::vector<Task> resumed;
        std::vector<Task> fresh;
        // The client's turns on the lane: the one its next task starts at, and the one its
        // first waiting task holds.
        std::uint64_t nextTurn = 0;
        std::uint64_t waitingTurn = 0;

        bool idle() const { return running == 0 && resumed.empty() && fresh.empty(); }
    };
    struct ClientState
    {
        std::string subscriber;
        std::array<Queue, laneCount> lanes;
        unsigned waiting = 0;
    };
    struct SubscriberState
    {
        std::array<unsigned, laneCount> running{};
        unsigned waiting = 0;
        unsigned clients = 0;
    };
    struct LaneState
    {
        unsigned running = 0;
        unsigned waiting = 0;
        // The turn of the task started last: a client that comes to wait takes this turn, so
        // that it goes ahead of clients that ran more than it did, and those take turns after.
        std::uint64_t turn = 0;
        // Clients with waiting tasks on the lane, in the order they came to wait.
        std::deque<std::string> waitingClients;
    };

    std::map<std::string, ClientState>::iterator hold(const std::string &client);
    void forgetIfIdle(std::map<std::string, ClientState>::iterator client);
    unsigned lanePlaces(Lane lane) const;
    unsigned clientPlaces(Lane lane) const;
    bool mayRun(const ClientState &state, Lane lane) const;
    void startRunning(ClientState &state, Lane lane, std::uint64_t turn);
    Verdict enqueue(const std::string &client, ClientState &state, Lane lane, Task task,
                    bool fresh);
    std::vector<Task> withdraw(bool resumedToo);

    SchedulingLimits m_limits;
    SubscriberOf m_subscriberOf;
    std::map<std::string, ClientState> m_clients;
    std::map<std::string, SubscriberState> m_subscribers;
    std::array<LaneState, laneCount> m_lanes;
    RefusedWorkBook m_clientsOwe;
    RefusedWorkBook m_subscribersOwe;
};
