// SPDX-License-Identifier: MIT
#pragma once

#include "server/serverlimits.h"

#include <functional>
#include <string>
#include <unordered_map>

// How many connections are served at once: from one client, from one trusted front (which
// carries many clients), and in all.
struct ConnectionLimits
{
    unsigned perClient = limits::maxConnectionsPerAddress;
    unsigned perTrustedProxy = limits::maxConnectionsPerTrustedProxy;
    unsigned total = limits::maxConnections;
};

// Whom a connection from an address counts for: its client and, when the client is one of a
// subscriber's networks, that subscriber, whose cap is `subscriberFactor` clients'. A trusted
// front is a client of its own, with its own cap and no subscriber.
struct ConnectionOwner
{
    std::string client;
    std::string subscriber;
    unsigned subscriberFactor = 0;
    bool trustedProxy = false;
};

// The count of open connections by client and subscriber, and whether one more may be served.
// Plain logic on values, safe only under one lock.
class ConnectionCaps
{
public:
    using OwnerOf = std::function<ConnectionOwner(const std::string &address)>;

    // Without `ownerOf`, each address is a client of its own.
    ConnectionCaps(ConnectionLimits limits, OwnerOf ownerOf);

    // Whether a new connection from `address` is within every cap; when it is, it is counted.
    bool admit(const std::string &address);

    // A connection admitted from `address` has closed.
    void closed(const std::string &address);

    unsigned open() const { return m_open; }

private:
    ConnectionOwner ownerOf(const std::string &address) const;

    ConnectionLimits m_limits;
    OwnerOf m_ownerOf;
    // Open connections by client key and by subscriber key (the two never share a key).
    std::unordered_map<std::string, unsigned> m_counts;
    unsigned m_open = 0;
};
