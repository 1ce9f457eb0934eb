// SPDX-License-Identifier: MIT
#pragma once

#include "server/serverlimits.h"

#include <QString>
#include <functional>
#include <string>

// The subscriber IPv6 clients are also counted as: the network a customer is delegated, whose
// /64s together get `factor` times one client's limits (see serverlimits.h).
struct SubscriberRule
{
    int prefixLength = limits::subscriberPrefixLength;
    unsigned factor = limits::subscriberFactor;
};

// Whether a prefix length may name subscribers: wider than a client's /64, narrower than /16.
bool isSubscriberPrefix(int prefixLength);

// The subscriber key of a client key ("2001:db8::/56" for "2001:db8:0:1::/64"), or an empty one
// when the client is counted alone: an IPv4 address, or any other key.
QString subscriberOf(const QString &clientKey, const SubscriberRule &rule);

// The same on standard strings, as the engine and the workers key clients.
using SubscriberOf = std::function<std::string(const std::string &clientKey)>;
SubscriberOf subscriberMapping(const SubscriberRule &rule);
