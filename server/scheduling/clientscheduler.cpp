// SPDX-License-Identifier: MIT
#include "server/scheduling/clientscheduler.h"

#include <algorithm>
#include <tuple>

using std::chrono::microseconds;

namespace {

// Decides, by counting alone, which client's task gets a worker on a lane and which waits. A task
// enters through submit() or resume(), which share enqueue(): it either starts at once or joins
// its client's queue, and finished() later frees the place and picks the next waiting task.
// Running and waiting counts are kept per client, per lane and per subscriber, and must change
// together, since mayRun() and submit() compare them with the limits. Every task started, by a Run
// verdict or by being returned from finished(), needs one finished() call with the same client and
// lane.
std::size_t indexOf(Lane lane)
{
    return std::size_t(lane);
}

} // namespace

ClientScheduler::ClientScheduler(SchedulingLimits limits, SubscriberOf subscriberOf)
    : m_limits(limits), m_subscriberOf(std::move(subscriberOf)),
      m_clientsOwe(limits.refusedWorkBudget, limits.refusedWorkRegainedPerSecond),
      m_subscribersOwe(limits.subscriberFactor * microseconds(limits.refusedWorkBudget),
                       limits.subscriberFactor * microseconds(limits.refusedWorkRegainedPerSecond))
{}

// Prompt and bulk each get the full `workers`, not a share of it: with 8 workers and 4 heavy ones,
// up to 20 tasks run at once.
unsigned ClientScheduler::lanePlaces(Lane lane) const
{
    return lane == Lane::Heavy ? m_limits.heavyWorkers : m_limits.workers;
}

// Half of the heavy places, rounded down but at least one, so that a single-core machine can still
// run heavy work: 1 gives 1, 5 gives 2, 8 gives 4.
unsigned ClientScheduler::clientPlaces(Lane lane) const
{
    return lane == Lane::Heavy ? std::max(1u, m_limits.heavyWorkers / 2)
                               : m_limits.perClientRunning;
}

bool ClientScheduler::mayRun(const ClientState &state, Lane lane) const
{
    const std::size_t index = indexOf(lane);
    if (m_lanes[index].running >= lanePlaces(lane) ||
        state.lanes[index].running >= clientPlaces(lane))
        return false;
    if (state.subscriber.empty())
        return true;
    // With 2 places per client and a factor of 4, a subscriber's clients run at most 8 tasks
    // together on the lane. At that factor the heavy lane's own limit is reached first.
    return m_subscribers.at(state.subscriber).running[index] <
           m_limits.subscriberFactor * clientPlaces(lane);
}

// Books a start that mayRun() has already allowed; nothing is checked again here.
void ClientScheduler::startRunning(ClientState &state, Lane lane, std::uint64_t turn)
{
    const std::size_t index = indexOf(lane);
    Queue &queue = state.lanes[index];
    ++queue.running;
    queue.nextTurn = turn + 1;
    // The lane's turn never moves back. A client held up by its own cap may start late with an old
    // turn: at lane turn 7, a task of turn 5 leaves the lane at 7 and gives its client 6 next.
    m_lanes[index].turn = std::max(m_lanes[index].turn, turn);
    ++m_lanes[index].running;
    if (!state.subscriber.empty())
        ++m_subscribers.at(state.subscriber).running[index];
}

// Finds the client or adds it, working out its subscriber only when added. A caller that then
// leaves no task with the client must call forgetIfIdle(), or the entry stays.
std::map<std::string, ClientScheduler::ClientState>::iterator
ClientScheduler::hold(const std::string &client)
{
    auto [found, added] = m_clients.try_emplace(client);
    if (added && m_subscriberOf) {
        found->second.subscriber = m_subscriberOf(client);
        if (!found->second.subscriber.empty())
            ++m_subscribers[found->second.subscriber].clients;
    }
    return found;
}

// May erase the entry, after which the iterator and references into it are invalid. The client's
// turns go with it, but its debt for refused work stays in the separate books.
void ClientScheduler::forgetIfIdle(std::map<std::string, ClientState>::iterator client)
{
    const ClientState &state = client->second;
    if (!std::all_of(state.lanes.begin(), state.lanes.end(),
                     [](const Queue &queue) { return queue.idle(); }))
        return;
    if (!state.subscriber.empty()) {
        const auto subscriber = m_subscribers.find(state.subscriber);
        if (--subscriber->second.clients == 0)
            m_subscribers.erase(subscriber);
    }
    m_clients.erase(client);
}

std::optional<std::chrono::seconds> ClientScheduler::overBudget(const std::string &client,
                                                                Clock::time_point now) const
{
    std::optional<std::chrono::seconds> retryAfter = m_clientsOwe.overBudget(client, now);
    // A held client's subscriber was worked out when it came: the mapping is not made again
    // under the pool's lock for each of its tasks.
    const auto held = m_clients.find(client);
    const std::string subscriber = held != m_clients.end() ? held->second.subscriber
                                   : m_subscriberOf        ? m_subscriberOf(client)
                                                           : std::string();
    if (!subscriber.empty()) {
        // The longer wait counts: 3 s for the client and 5 s for its subscriber give 5 s.
        if (const auto shared = m_subscribersOwe.overBudget(subscriber, now))
            retryAfter = std::max(retryAfter.value_or(*shared), *shared);
    }
    return retryAfter;
}

ClientScheduler::Verdict ClientScheduler::enqueue(const std::string &client, ClientState &state,
                                                  Lane lane, Task task, bool fresh)
{
    const std::size_t index = indexOf(lane);
    Queue &queue = state.lanes[index];
    LaneState &laneState = m_lanes[index];
    // A newcomer takes the lane's current turn, not 0, so it gains nothing for time away. At lane
    // turn 12 it gets 12, while a client that just ran at 12 gets 13.
    const std::uint64_t turn = std::max(laneState.turn, queue.nextTurn);
    // Behind the client's own waiting tasks on the lane, so that its tasks run in order.
    if (queue.resumed.empty() && queue.fresh.empty() && mayRun(state, lane)) {
        startRunning(state, lane, turn);
        return Verdict::Run;
    }
    // Tested before the task is added, so a client is listed once per lane however many tasks it
    // has waiting.
    if (queue.resumed.empty() && queue.fresh.empty()) {
        queue.waitingTurn = turn;
        laneState.waitingClients.push_back(client);
    }
    (fresh ? queue.fresh : queue.resumed).push_back(task);
    ++state.waiting;
    ++laneState.waiting;
    if (!state.subscriber.empty())
        ++m_subscribers.at(state.subscriber).waiting;
    return Verdict::Wait;
}

ClientScheduler::Decision ClientScheduler::submit(const std::string &client, Lane lane, Task task,
                                                  Clock::time_point now)
{
    const auto held = hold(client);
    if (const auto retryAfter = overBudget(client, now)) {
        forgetIfIdle(held);
        return {Verdict::OverBudget, *retryAfter};
    }
    const ClientState &state = held->second;
    const Queue &queue = state.lanes[indexOf(lane)];
    // The same test as in enqueue(). Waiting tasks are counted over all lanes, so a client with a
    // full queue on one lane can still start a task on another that has room.
    const bool runsNow = queue.resumed.empty() && queue.fresh.empty() && mayRun(state, lane);
    const bool full =
        state.waiting >= m_limits.perClientWaiting ||
        (!state.subscriber.empty() && m_subscribers.at(state.subscriber).waiting >=
                                          m_limits.subscriberFactor * m_limits.perClientWaiting);
    if (full && !runsNow) {
        forgetIfIdle(held);
        return {Verdict::Busy, std::chrono::seconds(1)};
    }
    return {enqueue(client, held->second, lane, task, true), {}};
}

// Neither budget nor queue limit is checked, so the queue may grow past perClientWaiting; these
// tasks still count towards it when submit() judges a new request.
ClientScheduler::Verdict ClientScheduler::resume(const std::string &client, Lane lane, Task task)
{
    return enqueue(client, hold(client)->second, lane, task, false);
}

std::optional<ClientScheduler::Task> ClientScheduler::finished(const std::string &client, Lane lane,
                                                               microseconds spent, bool refused,
                                                               Clock::time_point now)
{
    const std::size_t index = indexOf(lane);
    LaneState &laneState = m_lanes[index];
    // Charged before the place is released, because forgetIfIdle() below may erase the entry that
    // names the subscriber.
    if (refused) {
        m_clientsOwe.charge(client, spent, now);
        const auto found = m_clients.find(client);
        const std::string subscriber =
            found != m_clients.end() ? found->second.subscriber : std::string();
        if (!subscriber.empty())
            m_subscribersOwe.charge(subscriber, spent, now);
    }
    if (const auto found = m_clients.find(client); found != m_clients.end()) {
        ClientState &state = found->second;
        --state.lanes[index].running;
        --laneState.running;
        if (!state.subscriber.empty())
            --m_subscribers.at(state.subscriber).running[index];
        forgetIfIdle(found);
    }
    // The client of the earliest turn that may run takes the freed worker, then waits for its
    // next turn. Of equal turns, the one that ran fewer tasks goes first, so that a client that
    // comes to wait goes ahead of the rest of the round; then the one with fewer tasks on the
    // lane; then the one that came to wait first.
    const auto order = [index](const ClientState &state) {
        // Compared left to right. With both waiting at turn 5, a newcomer whose nextTurn is 0 goes
        // ahead of a client that ran at turn 4 and has nextTurn 5.
        const Queue &queue = state.lanes[index];
        return std::tuple(queue.waitingTurn, queue.nextTurn,
                          queue.running + queue.resumed.size() + queue.fresh.size());
    };
    auto chosen = laneState.waitingClients.end();
    for (auto waiting = laneState.waitingClients.begin(); waiting != laneState.waitingClients.end();
         ++waiting) {
        const ClientState &state = m_clients.at(*waiting);
        if (mayRun(state, lane) && (chosen == laneState.waitingClients.end() ||
                                    order(state) < order(m_clients.at(*chosen))))
            chosen = waiting;
    }
    // Tasks may still be waiting here, their clients or subscribers being at their caps; the place
    // stays free until a later call.
    if (chosen == laneState.waitingClients.end())
        return std::nullopt;
    // A copy, since erasing the list entry below destroys the string while the name may have to be
    // added again.
    const std::string name = *chosen;
    ClientState &state = m_clients.at(name);
    Queue &queue = state.lanes[index];
    std::vector<Task> &from = queue.resumed.empty() ? queue.fresh : queue.resumed;
    const Task next = from.front();
    from.erase(from.begin());
    --state.waiting;
    --laneState.waiting;
    if (!state.subscriber.empty())
        --m_subscribers.at(state.subscriber).waiting;
    startRunning(state, lane, queue.waitingTurn);
    laneState.waitingClients.erase(chosen);
    if (!queue.resumed.empty() || !queue.fresh.empty()) {
        // startRunning() has just set nextTurn to one past the turn used, so the client's
        // remaining tasks line up for a later turn.
        queue.waitingTurn = queue.nextTurn;
        laneState.waitingClients.push_back(name);
    }
    return next;
}

// Running tasks are left alone and still have to be reported to finished().
std::vector<ClientScheduler::Task> ClientScheduler::withdraw(bool resumedToo)
{
    std::vector<Task> withdrawn;
    for (auto client = m_clients.begin(); client != m_clients.end();) {
        ClientState &state = client->second;
        for (std::size_t index = 0; index < laneCount; ++index) {
            Queue &queue = state.lanes[index];
            std::vector<Task> taken = std::move(queue.fresh);
            queue.fresh.clear();
            if (resumedToo) {
                taken.insert(taken.end(), queue.resumed.begin(), queue.resumed.end());
                queue.resumed.clear();
            }
            state.waiting -= unsigned(taken.size());
            m_lanes[index].waiting -= unsigned(taken.size());
            if (!state.subscriber.empty())
                m_subscribers.at(state.subscriber).waiting -= unsigned(taken.size());
            // A client with resumed tasks left keeps its place in the list and its turn.
            if (queue.resumed.empty() && !taken.empty())
                std::erase(m_lanes[index].waitingClients, client->first);
            withdrawn.insert(withdrawn.end(), taken.begin(), taken.end());
        }
        // Steps on before the call, which may erase the entry just handled.
        forgetIfIdle(client++);
    }
    return withdrawn;
}

std::vector<ClientScheduler::Task> ClientScheduler::withdrawNew()
{
    return withdraw(false);
}

std::vector<ClientScheduler::Task> ClientScheduler::withdrawAll()
{
    return withdraw(true);
}

unsigned ClientScheduler::running() const
{
    unsigned running = 0;
    for (const LaneState &lane : m_lanes)
        running += lane.running;
    return running;
}

unsigned ClientScheduler::waiting() const
{
    unsigned waiting = 0;
    for (const LaneState &lane : m_lanes)
        waiting += lane.waiting;
    return waiting;
}
