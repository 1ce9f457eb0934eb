// SPDX-License-Identifier: MIT
#include "server/clients/clientaddress.h"

namespace {

// An address alone, without port or brackets; an IPv4-mapped IPv6 address is the IPv4 one.
std::optional<QHostAddress> plainAddress(QStringView text, bool ipv6)
{
    // Only dotted quads: the short forms ("1.2.3" for 1.2.0.3) are more often typing mistakes.
    if (ipv6 ? !text.contains(u':') : (text.count(u'.') != 3 || text.contains(u':')))
        return std::nullopt;
    QHostAddress address;
    if (!address.setAddress(text.toString()))
        return std::nullopt;
    // Reducing mapped addresses to IPv4 here lets them match IPv4 proxies and share the key of the
    // plain form, since a subnet test across the two protocols fails.
    bool isIpv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIpv4);
    if (isIpv4)
        return QHostAddress(ipv4);
    // The scope names a local interface, not the client; without it one link-local address has one
    // form.
    address.setScopeId({});
    return address;
}

// At most five ASCII digits, so toInt cannot overflow: "65535" passes, "65536" and "+80" do not.
// Port 0 is accepted.
bool isPort(QStringView text)
{
    if (text.isEmpty() || text.size() > 5)
        return false;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return false;
    }
    return text.toInt() <= 65535;
}

// A colon anywhere selects IPv6. A port or brackets are not accepted here, unlike in
// forwardedAddress.
std::optional<QHostAddress> addressOf(const QString &text)
{
    const QString trimmed = text.trimmed();
    return plainAddress(trimmed, trimmed.contains(u':'));
}

} // namespace

bool isTrustedProxy(const QHostAddress &address, const QList<TrustedProxy> &trustedProxies)
{
    for (const TrustedProxy &proxy : trustedProxies) {
        // The proxy is an address and a prefix length; a single address is stored with its full
        // length, so for it this test is plain equality.
        if (address.isInSubnet(proxy))
            return true;
    }
    return false;
}

bool isTrustedPeer(const QString &peer, const QList<TrustedProxy> &trustedProxies)
{
    const std::optional<QHostAddress> address = addressOf(peer);
    return address && isTrustedProxy(*address, trustedProxies);
}

std::optional<QHostAddress> forwardedAddress(QStringView item)
{
    const QStringView text = item.trimmed();
    if (text.startsWith(u'[')) {
        const qsizetype close = text.indexOf(u']');
        if (close < 0)
            return std::nullopt;
        const QStringView rest = text.sliced(close + 1);
        // After the bracket comes either nothing or a colon and a valid port; any other tail
        // rejects the whole item.
        if (!rest.isEmpty() && !(rest.startsWith(u':') && isPort(rest.sliced(1))))
            return std::nullopt;
        return plainAddress(text.sliced(1, close - 1), true);
    }
    // The number of colons tells the forms apart: none is bare IPv4, one is IPv4 with a port, more
    // is bare IPv6. An IPv6 address can thus carry a port only in brackets.
    const qsizetype colons = text.count(u':');
    if (colons == 1) {
        const qsizetype colon = text.indexOf(u':');
        if (!isPort(text.sliced(colon + 1)))
            return std::nullopt;
        return plainAddress(text.first(colon), false);
    }
    return plainAddress(text, colons > 1);
}

ForwardedClient forwardedClient(const QHostAddress &peer, const QByteArrayList &forwardedFor,
                                const QByteArray &realIp, const QList<TrustedProxy> &trustedProxies)
{
    // This comes before any header is looked at, so an untrusted peer cannot choose its own
    // address.
    if (!isTrustedProxy(peer, trustedProxies))
        return {peer, false};
    // Every line in order, as one list; empty items (a trailing comma, an empty line) name no
    // one.
    QStringList hops;
    for (const QByteArray &line : forwardedFor) {
        for (const QString &item : QString::fromLatin1(line).split(u',')) {
            if (!item.trimmed().isEmpty())
                hops.append(item);
        }
    }
    // X-Real-IP counts only when X-Forwarded-For names no one at all; an unreadable entry there
    // does not fall back to it.
    if (hops.isEmpty()) {
        if (realIp.trimmed().isEmpty())
            return {peer, false};
        if (const std::optional<QHostAddress> real = forwardedAddress(QString::fromLatin1(realIp)))
            return {*real, false};
        return {peer, true};
    }
    // Each hop from the right was added by the proxy before it; an entry that is not an address
    // ends what can be believed, and the last believed hop counts.
    QHostAddress client = peer;
    // With a trusted peer and the list "A, B, C", where only C is trusted, C is passed, B becomes
    // the client and A is never read. Were B not an address, C would be returned as unreadable.
    for (qsizetype i = hops.size() - 1; i >= 0; --i) {
        const std::optional<QHostAddress> hop = forwardedAddress(hops[i]);
        if (!hop)
            return {client, true};
        client = *hop;
        if (!isTrustedProxy(client, trustedProxies))
            break;
    }
    return {client, false};
}

// Expects an address already reduced by plainAddress. A mapped IPv4 address left as IPv6 has eight
// leading zero bytes, so all such clients would share one key.
QString clientKeyOf(const QHostAddress &address)
{
    if (address.protocol() == QAbstractSocket::IPv4Protocol)
        return address.toString();
    Q_IPV6ADDR bytes = address.toIPv6Address();
    // Bytes 8 to 15 are the host half; clearing them gives all hosts of one /64 the same key.
    for (int i = 8; i < 16; ++i)
        bytes[i] = 0;
    return QHostAddress(bytes).toString() + QStringLiteral("/64");
}

QString peerKey(const QString &peer)
{
    const std::optional<QHostAddress> address = addressOf(peer);
    return address ? clientKeyOf(*address) : peer;
}

RequestClient requestClient(const QString &peer, const QByteArrayList &forwardedFor,
                            const QByteArray &realIp, const QList<TrustedProxy> &trustedProxies)
{
    const std::optional<QHostAddress> connected = addressOf(peer);
    // A peer that is not numeric cannot match a proxy, so its headers are ignored and its text
    // becomes the key.
    if (!connected)
        return {peer, false};
    const ForwardedClient client =
        forwardedClient(*connected, forwardedFor, realIp, trustedProxies);
    return {clientKeyOf(client.address), client.unreadable};
}

bool isOperatorPeer(const QString &peer, const QList<TrustedProxy> &trustedProxies)
{
    const std::optional<QHostAddress> address = addressOf(peer);
    // Loopback qualifies even with an empty proxy list. Only the connecting peer is judged here,
    // never a forwarded address.
    return address && (address->isLoopback() || isTrustedProxy(*address, trustedProxies));
}

std::optional<TrustedProxy> parseTrustedProxy(const QString &text)
{
    if (text.contains(u'/')) {
        const TrustedProxy network = QHostAddress::parseSubnet(text);
        // parseSubnet reports a failure as a null address.
        if (network.first.isNull())
            return std::nullopt;
        return network;
    }
    const std::optional<QHostAddress> address = addressOf(text);
    if (!address)
        return std::nullopt;
    // The length follows the reduced address, so a mapped IPv4 address given here gets 32, not
    // 128.
    return TrustedProxy{*address, address->protocol() == QAbstractSocket::IPv4Protocol ? 32 : 128};
}
