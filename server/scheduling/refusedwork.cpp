// SPDX-License-Identifier: MIT
#include "server/scheduling/refusedwork.h"

#include <algorithm>

using std::chrono::duration_cast;
using std::chrono::microseconds;

namespace {

// Keeps each debt as one moment, the time at which it is paid off, so nothing has to be updated
// while time passes. A charge turns the debt still left plus the new time into a later moment; a
// question turns that moment back into worker time and compares it with the budget. Charges also
// trigger the passes that drop expired entries.
constexpr std::int64_t microsecondsPerSecond = 1'000'000;

} // namespace

// The rate is kept at 1 or more because charge and overBudget divide by it.
RefusedWorkBook::RefusedWorkBook(microseconds budget, microseconds regainedPerSecond)
    : m_budget(budget), m_regainedPerSecond(std::max(microseconds(1), regainedPerSecond))
{}

microseconds RefusedWorkBook::owedAt(const std::string &key, Clock::time_point now) const
{
    const auto found = m_wholeAt.find(key);
    if (found == m_wholeAt.end() || found->second <= now)
        return microseconds(0);
    const std::int64_t left = duration_cast<microseconds>(found->second - now).count();
    return microseconds(left * m_regainedPerSecond.count() / microsecondsPerSecond);
}

void RefusedWorkBook::charge(const std::string &key, microseconds spent, Clock::time_point now)
{
    if (spent <= microseconds(0))
        return;
    const microseconds owed = owedAt(key, now) + spent;
    m_wholeAt[key] =
        now + microseconds(owed.count() * microsecondsPerSecond / m_regainedPerSecond.count());
    if (m_wholeAt.size() >= m_reclaimAt)
        reclaim(now);
}

std::optional<std::chrono::seconds> RefusedWorkBook::overBudget(const std::string &key,
                                                                Clock::time_point now) const
{
    const microseconds over = owedAt(key, now) - m_budget;
    if (over < microseconds(0))
        return std::nullopt;
    // Back once it owes less than its budget.
    const std::int64_t wanted = over.count() + 1;
    const std::int64_t perSecond = m_regainedPerSecond.count();
    // Rounds up to whole seconds. Owing 4.12 s on a budget of 4 s at 50 ms a second: (120001 +
    // 49999) / 50000 = 3.
    return std::chrono::seconds(std::max<std::int64_t>(1, (wanted + perSecond - 1) / perSecond));
}

void RefusedWorkBook::reclaim(Clock::time_point now)
{
    std::erase_if(m_wholeAt, [now](const auto &entry) { return entry.second <= now; });
    m_reclaimAt = std::max<std::size_t>(64, 2 * m_wholeAt.size());
}
