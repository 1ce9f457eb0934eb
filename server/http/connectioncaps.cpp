// SPDX-License-Identifier: MIT
#include "server/http/connectioncaps.h"

// Keeps one map of open-connection counts, keyed by client and by subscriber, next to a total.
// admit() tests the caps before it counts anything, and closed() takes back what admit() added.
// Both look the owner up from the address, so the counts balance only while `ownerOf` gives the
// same owner at both calls.
ConnectionCaps::ConnectionCaps(ConnectionLimits limits, OwnerOf ownerOf)
    : m_limits(limits), m_ownerOf(std::move(ownerOf))
{}

ConnectionOwner ConnectionCaps::ownerOf(const std::string &address) const
{
    return m_ownerOf ? m_ownerOf(address) : ConnectionOwner{address, {}, 0, false};
}

bool ConnectionCaps::admit(const std::string &address)
{
    if (m_open >= m_limits.total)
        return false;
    const ConnectionOwner owner = ownerOf(address);
    const unsigned clientCap = owner.trustedProxy ? m_limits.perTrustedProxy : m_limits.perClient;
    const auto countOf = [this](const std::string &key) {
        // Looked up with find(), since operator[] would leave a zero entry behind for a refused
        // client.
        const auto found = m_counts.find(key);
        return found == m_counts.end() ? 0u : found->second;
    };
    if (countOf(owner.client) >= clientCap)
        return false;
    const bool hasSubscriber = !owner.trustedProxy && !owner.subscriber.empty();
    // With a per-client cap of 10 and a factor of 3, a subscriber's networks share 30 connections.
    if (hasSubscriber && countOf(owner.subscriber) >= m_limits.perClient * owner.subscriberFactor)
        return false;
    ++m_counts[owner.client];
    if (hasSubscriber)
        ++m_counts[owner.subscriber];
    ++m_open;
    return true;
}

void ConnectionCaps::closed(const std::string &address)
{
    const ConnectionOwner owner = ownerOf(address);
    const auto uncount = [this](const std::string &key) {
        const auto found = m_counts.find(key);
        if (found == m_counts.end())
            return false;
        if (--found->second == 0)
            m_counts.erase(found);
        return true;
    };
    // An unknown client changes nothing, which keeps the unsigned total from wrapping below zero.
    if (!uncount(owner.client))
        return;
    --m_open;
    if (!owner.trustedProxy && !owner.subscriber.empty())
        uncount(owner.subscriber);
}
