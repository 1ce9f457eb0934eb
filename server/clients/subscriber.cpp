// SPDX-License-Identifier: MIT
#include "server/clients/subscriber.h"

#include <QHostAddress>

// Widens a client's /64 key to the shorter network of its subscriber, by clearing address bits and
// writing the key anew. Lengths from 16 to 63 are accepted; with any other, subscriberOf gives an
// empty key for every client.
bool isSubscriberPrefix(int prefixLength)
{
    return prefixLength >= 16 && prefixLength < 64;
}

QString subscriberOf(const QString &clientKey, const SubscriberRule &rule)
{
    static const QString clientPrefix = QStringLiteral("/64");
    if (!isSubscriberPrefix(rule.prefixLength) || !clientKey.endsWith(clientPrefix))
        return {};
    QHostAddress network;
    if (!network.setAddress(clientKey.chopped(clientPrefix.size())) ||
        network.protocol() != QAbstractSocket::IPv6Protocol)
        return {};
    Q_IPV6ADDR bytes = network.toIPv6Address();
    // Bits count from the left of each byte: with length 60, bits 60 to 63 go, so a byte 7 of 0x1f
    // becomes 0x10.
    for (int bit = rule.prefixLength; bit < 128; ++bit)
        bytes[bit / 8] &= quint8(~(0x80u >> (bit % 8)));
    return QHostAddress(bytes).toString() + u'/' + QString::number(rule.prefixLength);
}

SubscriberOf subscriberMapping(const SubscriberRule &rule)
{
    // The rule is captured by value, so the function may outlive the caller's rule.
    return [rule](const std::string &clientKey) {
        return subscriberOf(QString::fromStdString(clientKey), rule).toStdString();
    };
}
