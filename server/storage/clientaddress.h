// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>
#include <optional>

// An address or a network (ADDRESS/PREFIX) given with --trusted-proxy.
using TrustedProxy = QPair<QHostAddress, int>;

// The proxy an option value names, or nothing when it is neither an address nor a network.
std::optional<TrustedProxy> parseTrustedProxy(const QString &text);

// The key a request's stored bytes are counted under. It is the connecting peer's address unless
// the peer is a trusted proxy: then the nearest address in X-Forwarded-For that is not itself a
// trusted proxy (read from the right, where each proxy appends the address it saw), or
// X-Real-IP when there is no X-Forwarded-For. Headers from any other peer are ignored, since a
// client can send any. An IPv6 client counts by its /64, the network one subscriber gets;
// an IPv4-mapped IPv6 address counts as the IPv4 address.
QString clientKey(const QString &peer, const QByteArray &realIp, const QByteArray &forwardedFor,
                  const QList<TrustedProxy> &trustedProxies);

// Whether the connecting peer may read what only operators see: a loopback address or a trusted
// proxy (which answers such paths itself).
bool isOperatorPeer(const QString &peer, const QList<TrustedProxy> &trustedProxies);
