// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringView>
#include <optional>

// An address or a network (ADDRESS/PREFIX) given with --trusted-proxy.
using TrustedProxy = QPair<QHostAddress, int>;

// The proxy an option value names, or nothing when it is neither an address nor a network.
std::optional<TrustedProxy> parseTrustedProxy(const QString &text);

// Whether an address, or a connecting peer's address as the engine gives it (numeric), is one of
// the trusted proxies.
bool isTrustedProxy(const QHostAddress &address, const QList<TrustedProxy> &trustedProxies);
bool isTrustedPeer(const QString &peer, const QList<TrustedProxy> &trustedProxies);

// The address one item of X-Forwarded-For or X-Real-IP names: an IPv4 address, an IPv6 address
// bare or in brackets, either with a port (which names no client and is dropped); an
// IPv4-mapped IPv6 address is its IPv4 address. Nothing for anything else ("unknown", a name,
// an obfuscated identifier).
std::optional<QHostAddress> forwardedAddress(QStringView item);

// Who a request comes from: the connecting peer, unless it is a trusted proxy. Then the lines of
// X-Forwarded-For, in order, are one list, read from its right end, where each proxy appended
// the address it saw: the first address that is not itself a trusted proxy is the client; a
// chain of trusted proxies only names its leftmost. A proxy that sent no X-Forwarded-For names
// the client in X-Real-IP. Headers from any other peer are ignored, since a client can send any.
struct ForwardedClient
{
    QHostAddress address;
    // An item that decides was not an address: the nearest trusted hop stands for the client.
    bool unreadable = false;
};
ForwardedClient forwardedClient(const QHostAddress &peer, const QByteArrayList &forwardedFor,
                                const QByteArray &realIp,
                                const QList<TrustedProxy> &trustedProxies);

// The key a client is counted under everywhere (connections, quota, workers) and its stored
// pages are sent under: an IPv4 address as it is written, an IPv6 address by its /64
// ("2001:db8:1:2::/64"), the network a subscriber gives one of its links.
QString clientKeyOf(const QHostAddress &address);

// The key of a connecting peer's address as the engine gives it (numeric), or the text itself
// when it is none.
QString peerKey(const QString &peer);

// The client key of a request, as forwardedClient finds its client.
struct RequestClient
{
    QString key;
    bool unreadable = false;
};
RequestClient requestClient(const QString &peer, const QByteArrayList &forwardedFor,
                            const QByteArray &realIp, const QList<TrustedProxy> &trustedProxies);

// Whether the connecting peer may read what only operators see: a loopback address or a trusted
// proxy (which answers such paths itself).
bool isOperatorPeer(const QString &peer, const QList<TrustedProxy> &trustedProxies);
