// SPDX-License-Identifier: MIT
// Who a request counts as: the peer, or the client a chain of trusted fronts names in every form
// a front or a client may write it, and the subscriber an IPv6 client's network belongs to.
#include "server/clients/clientaddress.h"
#include "server/clients/subscriber.h"

#include <QTest>

// Checks how a request's peer address and forwarding headers become one client key, which texts
// are accepted as trusted proxies, and which wider network a client key is counted under. Qt Test
// calls a function ending in _data first, then runs the test of the same name once for each row,
// so the two names must stay paired. The rows hold plain texts, and the test bodies parse them and
// compare the keys as strings. No state passes between rows, so they can be reordered or extended
// freely.
class ClientAddressTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void clientIsTheTrustedFrontsClient_data();
    void clientIsTheTrustedFrontsClient();
    void trustedProxiesAreAddressesOrNetworks();
    void subscriberIsTheClientsWiderNetwork_data();
    void subscriberIsTheClientsWiderNetwork();
};

namespace {

// Each text must parse, because value() is taken without checking that there is one; rows may list
// valid proxies only. An empty list gives an empty result, which means that no peer is trusted.
QList<TrustedProxy> proxies(const QStringList &texts)
{
    QList<TrustedProxy> parsed;
    for (const QString &text : texts)
        parsed.append(parseTrustedProxy(text).value());
    return parsed;
}

} // namespace

void ClientAddressTest::clientIsTheTrustedFrontsClient_data()
{
    // Rows stream their values in the order of these columns. Qt Test stores a streamed C string
    // as a QString, so the peer and client can be plain literals.
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QByteArray>("realIp");
    QTest::addColumn<QByteArrayList>("forwardedFor"); // one item a header line
    QTest::addColumn<QStringList>("trusted");
    QTest::addColumn<QString>("client");
    // True when the header text that decides cannot be parsed; the client is then the last trusted
    // hop reached.
    QTest::addColumn<bool>("unreadable");

    const QStringList none;
    const QStringList front{QStringLiteral("127.0.0.1")};
    const QStringList chain{QStringLiteral("127.0.0.1"), QStringLiteral("10.0.0.0/8")};
    const QByteArrayList noLines;
    // An IPv6 key is a network, not an address: 2001:db8:1:2::7 and
    // 2001:db8:1:2:aaaa:bbbb:cccc:dddd share their first four groups, hence this key.
    const char *const v6Client = "2001:db8:1:2::/64";
    // The reference return type is needed: the values must be streamed into the row that Qt Test
    // owns, and plain deduction would return by value.
    const auto row = [](const char *name) -> QTestData & {
        return QTest::newRow(name);
    };
    // The usual case: the front at 127.0.0.1 sends only X-Forwarded-For.
    const auto forwarded = [](const char *name, const QByteArrayList &lines,
                              const QStringList &trusted, const char *client, bool unreadable) {
        QTest::newRow(name) << QStringLiteral("127.0.0.1") << QByteArray() << lines << trusted
                            << client << unreadable;
    };

    row("no proxy: the peer") << "203.0.113.7" << QByteArray() << noLines << none << "203.0.113.7"
                              << false;
    row("untrusted peer: headers ignored")
        << "203.0.113.7" << QByteArray("10.0.0.1") << QByteArrayList{"10.0.0.2"} << front
        << "203.0.113.7" << false;
    row("IPv6 peer: its /64") << "2001:db8:1:2:aaaa:bbbb:cccc:dddd" << QByteArray() << noLines
                              << none << v6Client << false;
    row("IPv4-mapped peer: the IPv4 address")
        << "::ffff:192.0.2.9" << QByteArray() << noLines << none << "192.0.2.9" << false;

    // The forms of one forwarded item.
    forwarded("IPv4", {"198.51.100.4"}, front, "198.51.100.4", false);
    forwarded("IPv4 with a port", {"198.51.100.4:51234"}, front, "198.51.100.4", false);
    // The port repeats that of the row before, so a key that depended on the port instead of the
    // address would fail here.
    forwarded("another IPv4 with the same port: another client", {"198.51.100.5:51234"}, front,
              "198.51.100.5", false);
    forwarded("bare IPv6", {"2001:db8:1:2::7"}, front, v6Client, false);
    forwarded("IPv6 in brackets", {"[2001:db8:1:2::7]"}, front, v6Client, false);
    forwarded("IPv6 in brackets with a port", {"[2001:db8:1:2::7]:443"}, front, v6Client, false);
    forwarded("another /64 with the same port: another client", {"[2001:db8:1:3::7]:443"}, front,
              "2001:db8:1:3::/64", false);
    forwarded("IPv4-mapped IPv6: the IPv4 address", {"[::ffff:198.51.100.9]:80"}, front,
              "198.51.100.9", false);

    // The list.
    forwarded("the nearest untrusted hop, not a forged first one", {"1.2.3.4, 198.51.100.4"}, front,
              "198.51.100.4", false);
    forwarded("every line: a front's own line after a forged one", {"6.6.6.6", "198.51.100.4"},
              front, "198.51.100.4", false);
    forwarded("lines of a chain of fronts, theirs skipped",
              {"6.6.6.6, 10.1.2.3", "198.51.100.4, 10.0.0.1"}, chain, "198.51.100.4", false);
    forwarded("spaces around items", {"  198.51.100.4 ,\t 10.0.0.1  "}, chain, "198.51.100.4",
              false);
    // Empty items are neither hops nor garbage, so the flag stays false.
    forwarded("empty items and lines", {",198.51.100.4,,", "", " , "}, front, "198.51.100.4",
              false);
    forwarded("a chain of trusted fronts only: its leftmost", {"10.0.0.2, 10.0.0.1"}, chain,
              "10.0.0.2", false);
    forwarded("garbage left of the client is never read", {"unknown, 198.51.100.4"}, front,
              "198.51.100.4", false);
    // The rightmost item decides and cannot be read, so nothing left of it is believed: the result
    // is the peer, not 198.51.100.4.
    forwarded("garbage where it decides: the front", {"198.51.100.4, unknown"}, front, "127.0.0.1",
              true);
    forwarded("garbage behind a trusted hop: that hop", {"198.51.100.4, _hidden, 10.0.0.1"}, chain,
              "10.0.0.1", true);
    // Ports end at 65535. The bad port spoils the whole item; the address before it is not
    // salvaged.
    forwarded("a port out of range is garbage", {"198.51.100.4:65536"}, front, "127.0.0.1", true);
    forwarded("an unclosed bracket is garbage", {"[2001:db8:1:2::7"}, front, "127.0.0.1", true);
    forwarded("a short IPv4 form is garbage", {"1.2.3"}, front, "127.0.0.1", true);

    // X-Real-IP.
    row("X-Real-IP without X-Forwarded-For")
        << "127.0.0.1" << QByteArray("198.51.100.5") << noLines << front << "198.51.100.5" << false;
    row("X-Real-IP and X-Forwarded-For: the list decides")
        << "127.0.0.1" << QByteArray("6.6.6.6") << QByteArrayList{"198.51.100.4"} << front
        << "198.51.100.4" << false;
    row("unreadable X-Real-IP: the front")
        << "127.0.0.1" << QByteArray("nobody") << noLines << front << "127.0.0.1" << true;
    // Absent headers give the same key as an unreadable one, but without the flag.
    row("no headers: the front itself")
        << "127.0.0.1" << QByteArray() << noLines << front << "127.0.0.1" << false;

    // What the shipped nginx site sends: the client's own header and the address nginx saw
    // ($proxy_add_x_forwarded_for), and that address alone in X-Real-IP.
    row("nginx: IPv4 client that forged its header")
        << "127.0.0.1" << QByteArray("198.51.100.4") << QByteArrayList{"6.6.6.6, 198.51.100.4"}
        << front << "198.51.100.4" << false;
    row("nginx: IPv6 client") << "127.0.0.1" << QByteArray("2001:db8:1:2::7")
                              << QByteArrayList{"2001:db8:1:2::7"} << front << v6Client << false;
    row("nginx over IPv6 loopback")
        << "::1" << QByteArray("198.51.100.4") << QByteArrayList{"198.51.100.4"}
        << QStringList{"::1"} << "198.51.100.4" << false;
}

void ClientAddressTest::clientIsTheTrustedFrontsClient()
{
    QFETCH(QString, peer);
    QFETCH(QByteArray, realIp);
    QFETCH(QByteArrayList, forwardedFor);
    QFETCH(QStringList, trusted);
    QFETCH(QString, client);
    QFETCH(bool, unreadable);
    const RequestClient found = requestClient(peer, forwardedFor, realIp, proxies(trusted));
    QCOMPARE(found.key, client);
    // Compared separately because the key alone cannot tell a front's own request from one with an
    // unreadable header: both give 127.0.0.1.
    QCOMPARE(found.unreadable, unreadable);
}

void ClientAddressTest::trustedProxiesAreAddressesOrNetworks()
{
    for (const char *valid : {"127.0.0.1", "10.0.0.0/8", "::1", "fd00::/8"})
        QVERIFY2(parseTrustedProxy(QString::fromLatin1(valid)), valid);
    // Host names are not resolved, an IPv4 prefix cannot exceed 32, and the prefix must be a
    // number.
    for (const char *invalid : {"", "localhost", "10.0.0.0/33", "1.2.3", "10.0.0.1/x"})
        QVERIFY2(!parseTrustedProxy(QString::fromLatin1(invalid)), invalid);
}

void ClientAddressTest::subscriberIsTheClientsWiderNetwork_data()
{
    QTest::addColumn<QString>("client");
    QTest::addColumn<int>("prefixLength");
    QTest::addColumn<QString>("subscriber"); // empty: counted alone

    // A /56 keeps the upper eight bits of the fourth group: 0001 and 00ff both have 00 there and
    // share a subscriber, while 0100 has 01 and starts the next one.
    QTest::newRow("a /64 in its /56") << "2001:db8:0:1::/64" << 56 << "2001:db8::/56";
    QTest::newRow("the last /64 of the same /56") << "2001:db8:0:ff::/64" << 56 << "2001:db8::/56";
    QTest::newRow("the next /56") << "2001:db8:0:100::/64" << 56 << "2001:db8:0:100::/56";
    // A /48 drops the fourth group entirely, so ff00 leaves no trace in the result.
    QTest::newRow("a /48 when set so") << "2001:db8:1:ff00::/64" << 48 << "2001:db8:1::/48";
    QTest::newRow("IPv4: alone") << "198.51.100.4" << 56 << "";
    QTest::newRow("not a client key: alone") << "peer" << 56 << "";
    // A prefix of 64 is the client's own length, so there is no wider network to count it under.
    QTest::newRow("no wider prefix: alone") << "2001:db8:0:1::/64" << 64 << "";
}

// The direct call and the mapping must agree on each row. For a /64 client the suffix is also cut
// off and a host part added, so 2001:db8:0:1::/64 becomes 2001:db8:0:1::abcd:1, whose peerKey must
// lead to the same subscriber.
void ClientAddressTest::subscriberIsTheClientsWiderNetwork()
{
    QFETCH(QString, client);
    QFETCH(int, prefixLength);
    QFETCH(QString, subscriber);
    const SubscriberRule rule{prefixLength, 4};
    QCOMPARE(subscriberOf(client, rule), subscriber);
    QCOMPARE(QString::fromStdString(subscriberMapping(rule)(client.toStdString())), subscriber);
    // The same as the rest of the service finds it from an address.
    if (client.endsWith(u"/64"))
        QCOMPARE(subscriberOf(peerKey(client.chopped(3) + QStringLiteral("abcd:1")), rule),
                 subscriber);
}

QTEST_GUILESS_MAIN(ClientAddressTest)
#include "tst_clientaddress.moc"
