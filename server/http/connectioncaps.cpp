// SPDX-License-Identifier: MIT
#include "server/http/connectioncaps.h"

ConnectionCaps::ConnectionCaps(ConnectionLimits limits, IsTrustedProxy isTrustedProxy)
    : m_limits(limits), m_isTrustedProxy(std::move(isTrustedProxy))
{}

bool ConnectionCaps::admit(const std::string &address)
{
    if (m_open >= m_limits.total)
        return false;
    unsigned &count = m_byAddress[address];
    const unsigned cap = m_isTrustedProxy && m_isTrustedProxy(address) ? m_limits.perTrustedProxy
                                                                       : m_limits.perAddress;
    if (count >= cap) {
        if (count == 0)
            m_byAddress.erase(address);
        return false;
    }
    ++count;
    ++m_open;
    return true;
}

void ConnectionCaps::closed(const std::string &address)
{
    const auto found = m_byAddress.find(address);
    if (found == m_byAddress.end())
        return;
    --m_open;
    if (--found->second == 0)
        m_byAddress.erase(found);
}
