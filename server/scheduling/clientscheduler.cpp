// SPDX-License-Identifier: MIT
#include "server/scheduling/clientscheduler.h"

#include <algorithm>

using std::chrono::duration_cast;
using std::chrono::microseconds;

ClientScheduler::ClientScheduler(SchedulingLimits limits) : m_limits(limits) {}

std::int64_t ClientScheduler::budgetAt(const ClientState &state, Clock::time_point now) const
{
    const std::int64_t full = duration_cast<microseconds>(m_limits.refusedWorkBudget).count();
    const std::int64_t elapsed = duration_cast<microseconds>(now - state.at).count();
    const std::int64_t regained =
        elapsed / 1000 *
        duration_cast<microseconds>(m_limits.refusedWorkRegainedPerSecond).count() / 1000;
    return std::min(full, state.budget + std::max<std::int64_t>(0, regained));
}

std::optional<std::chrono::seconds> ClientScheduler::overBudget(const std::string &client,
                                                                Clock::time_point now) const
{
    const auto found = m_clients.find(client);
    if (found == m_clients.end())
        return std::nullopt;
    const std::int64_t budget = budgetAt(found->second, now);
    if (budget > 0)
        return std::nullopt;
    const std::int64_t perSecond = std::max<std::int64_t>(
        1, duration_cast<microseconds>(m_limits.refusedWorkRegainedPerSecond).count());
    // Back once the budget is above nothing again.
    const std::int64_t wanted = 1 - budget;
    return std::chrono::seconds(std::max<std::int64_t>(1, (wanted + perSecond - 1) / perSecond));
}

ClientScheduler::Decision ClientScheduler::submit(const std::string &client, Task task,
                                                  Clock::time_point now)
{
    if (const auto retryAfter = overBudget(client, now))
        return {Verdict::OverBudget, *retryAfter};
    auto [found, added] = m_clients.try_emplace(client);
    ClientState &state = found->second;
    if (added) {
        state.budget = duration_cast<microseconds>(m_limits.refusedWorkBudget).count();
        state.at = now;
    }
    if (state.waiting.empty() && state.running < m_limits.perClientRunning &&
        m_running < m_limits.workers) {
        ++state.running;
        ++m_running;
        return {Verdict::Run, {}};
    }
    if (state.waiting.size() >= m_limits.perClientWaiting) {
        forgetIfIdle(found, now);
        return {Verdict::Busy, std::chrono::seconds(1)};
    }
    if (state.waiting.empty())
        m_turns.push_back(client);
    state.waiting.push_back(task);
    ++m_waiting;
    return {Verdict::Wait, {}};
}

std::optional<ClientScheduler::Task> ClientScheduler::finished(const std::string &client,
                                                               std::chrono::microseconds spent,
                                                               bool refused, Clock::time_point now)
{
    const auto found = m_clients.find(client);
    if (found != m_clients.end()) {
        ClientState &state = found->second;
        --state.running;
        --m_running;
        if (refused) {
            state.budget = budgetAt(state, now) - spent.count();
            state.at = now;
        }
        forgetIfIdle(found, now);
    }
    // The first client in turn that is below its share takes the freed worker, then waits for
    // its next turn behind the others.
    for (auto turn = m_turns.begin(); turn != m_turns.end(); ++turn) {
        ClientState &state = m_clients.at(*turn);
        if (state.running >= m_limits.perClientRunning)
            continue;
        const Task next = state.waiting.front();
        state.waiting.pop_front();
        --m_waiting;
        ++state.running;
        ++m_running;
        const std::string name = *turn;
        m_turns.erase(turn);
        if (!state.waiting.empty())
            m_turns.push_back(name);
        return next;
    }
    return std::nullopt;
}

void ClientScheduler::forgetIfIdle(std::map<std::string, ClientState>::iterator client,
                                   Clock::time_point now)
{
    const ClientState &state = client->second;
    if (state.running == 0 && state.waiting.empty() &&
        budgetAt(state, now) >= duration_cast<microseconds>(m_limits.refusedWorkBudget).count())
        m_clients.erase(client);
}
