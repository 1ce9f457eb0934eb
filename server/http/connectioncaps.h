// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

// How many connections are served at once: from one address, from one trusted front (which
// carries many clients), and in all.
struct ConnectionLimits
{
    unsigned perAddress = 64;
    unsigned perTrustedProxy = 1024;
    unsigned total = 4000;
};

// The count of open connections by address, and whether one more may be served. Plain logic on
// values, safe only under one lock.
class ConnectionCaps
{
public:
    using IsTrustedProxy = std::function<bool(const std::string &address)>;

    ConnectionCaps(ConnectionLimits limits, IsTrustedProxy isTrustedProxy);

    // Whether a new connection from `address` is within every cap; when it is, it is counted.
    bool admit(const std::string &address);

    // A connection admitted from `address` has closed.
    void closed(const std::string &address);

    unsigned open() const { return m_open; }

private:
    ConnectionLimits m_limits;
    IsTrustedProxy m_isTrustedProxy;
    std::unordered_map<std::string, unsigned> m_byAddress;
    unsigned m_open = 0;
};
