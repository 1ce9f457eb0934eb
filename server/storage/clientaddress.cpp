// SPDX-License-Identifier: MIT
#include "server/storage/clientaddress.h"

#include <QStringList>

namespace {

// Works out which key a request's bytes count under from the peer's address and the proxy headers.
// Text is parsed into one normal form, so an IPv4-mapped IPv6 address becomes plain IPv4 and a
// scope id is dropped before addresses are compared or printed. Headers are read only after the
// peer itself has matched a trusted proxy. The address chosen is then cut to its /64 if it is
// IPv6.
std::optional<QHostAddress> addressOf(const QString &text)
{
    const QString trimmed = text.trimmed();
    // Only dotted quads: the short forms ("1.2.3" for 1.2.0.3) are more often typing mistakes.
    if (!trimmed.contains(u':') && trimmed.count(u'.') != 3)
        return std::nullopt;
    QHostAddress address;
    if (!address.setAddress(trimmed))
        return std::nullopt;
    bool isIpv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIpv4);
    if (isIpv4)
        return QHostAddress(ipv4);
    address.setScopeId({});
    return address;
}

bool isTrusted(const QHostAddress &address, const QList<TrustedProxy> &trustedProxies)
{
    for (const TrustedProxy &proxy : trustedProxies) {
        if (address.isInSubnet(proxy))
            return true;
    }
    return false;
}

} // namespace

bool isOperatorPeer(const QString &peer, const QList<TrustedProxy> &trustedProxies)
{
    const std::optional<QHostAddress> address = addressOf(peer);
    return address && (address->isLoopback() || isTrusted(*address, trustedProxies));
}

namespace {

QString keyOf(const QHostAddress &address)
{
    if (address.protocol() == QAbstractSocket::IPv4Protocol)
        return address.toString();
    // Clearing the last eight bytes leaves the network: 2001:db8:1:2:3:4:5:6 becomes
    // 2001:db8:1:2::/64.
    Q_IPV6ADDR bytes = address.toIPv6Address();
    for (int i = 8; i < 16; ++i)
        bytes[i] = 0;
    return QHostAddress(bytes).toString() + QStringLiteral("/64");
}

} // namespace

std::optional<TrustedProxy> parseTrustedProxy(const QString &text)
{
    if (text.contains(u'/')) {
        const TrustedProxy network = QHostAddress::parseSubnet(text);
        if (network.first.isNull())
            return std::nullopt;
        return network;
    }
    const std::optional<QHostAddress> address = addressOf(text);
    if (!address)
        return std::nullopt;
    // A full-length prefix makes the subnet test match this one address.
    return TrustedProxy{*address, address->protocol() == QAbstractSocket::IPv4Protocol ? 32 : 128};
}

QString clientKey(const QString &peer, const QByteArray &realIp, const QByteArray &forwardedFor,
                  const QList<TrustedProxy> &trustedProxies)
{
    const std::optional<QHostAddress> connected = addressOf(peer);
    if (!connected)
        return peer;
    QHostAddress client = *connected;
    if (!isTrusted(client, trustedProxies))
        return keyOf(client);
    if (forwardedFor.trimmed().isEmpty()) {
        // An X-Real-IP that does not parse falls back to the key of the proxy itself.
        if (const std::optional<QHostAddress> real = addressOf(QString::fromLatin1(realIp)))
            return keyOf(*real);
        return keyOf(client);
    }
    // Each hop from the right was added by the proxy before it; an entry that is not an address
    // ends what can be believed, and the last believed hop counts.
    const QStringList hops = QString::fromLatin1(forwardedFor).split(u',');
    for (qsizetype i = hops.size() - 1; i >= 0 && isTrusted(client, trustedProxies); --i) {
        const std::optional<QHostAddress> hop = addressOf(hops[i]);
        if (!hop)
            break;
        client = *hop;
    }
    return keyOf(client);
}
