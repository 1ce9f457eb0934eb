// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

// What clients owe for work whose result was refused: each may spend a budget of worker time on
// such work and regains it at a steady rate. Only a client that owes is written down, as the time
// its budget is whole again, and is forgotten once that time has passed, so the book holds at
// most the clients that spent refused work recently: the workers' seconds of work per second
// over the rate (16 workers at 50 ms a second: 320 clients), however many clients came.
// Plain logic on values, safe only under one lock.
class RefusedWorkBook
{
public:
    using Clock = std::chrono::steady_clock;

    RefusedWorkBook(std::chrono::microseconds budget, std::chrono::microseconds regainedPerSecond);

    // The client's refused work took `spent` of a worker.
    void charge(const std::string &key, std::chrono::microseconds spent, Clock::time_point now);

    // The seconds after which the client may ask again, when it has spent its budget.
    std::optional<std::chrono::seconds> overBudget(const std::string &key,
                                                   Clock::time_point now) const;

    // Clients written down, those already whole again included until the next reclaim.
    std::size_t size() const { return m_wholeAt.size(); }

private:
    std::chrono::microseconds owedAt(const std::string &key, Clock::time_point now) const;
    void reclaim(Clock::time_point now);

    std::chrono::microseconds m_budget;
    std::chrono::microseconds m_regainedPerSecond;
    std::unordered_map<std::string, Clock::time_point> m_wholeAt;
    // Forgetting the clients that are whole again costs a pass over the book, made once it has
    // doubled since the last one, so that each entry costs a constant share of the passes.
    std::size_t m_reclaimAt = 64;
};
