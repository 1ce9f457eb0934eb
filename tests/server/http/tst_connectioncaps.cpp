// SPDX-License-Identifier: MIT
#include "server/http/connectioncaps.h"

#include <QTest>

class ConnectionCapsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void capsHoldPerAddressPerFrontAndInAll_data();
    void capsHoldPerAddressPerFrontAndInAll();
    void aClosedConnectionMakesRoom();
};

namespace {

// Addresses "SUBSCRIBER:CLIENT:HOST" are hosts of a client network of a subscriber, whose cap is
// twice a client's; any other address is a client of its own, and "front" a trusted front.
ConnectionCaps smallCaps()
{
    return ConnectionCaps({3, 5, 8}, [](const std::string &address) -> ConnectionOwner {
        if (address == "front")
            return {address, {}, 0, true};
        const auto lastColon = address.rfind(':');
        if (lastColon == std::string::npos)
            return {address, {}, 0, false};
        return {address.substr(0, lastColon), address.substr(0, address.find(':')), 2, false};
    });
}

} // namespace

// How many of ten connections are let in, after others already hold some. Each connection's
// address is the row's, with %1 replaced by the connection's number.
void ConnectionCapsTest::capsHoldPerAddressPerFrontAndInAll_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("heldByOthers");
    QTest::addColumn<int>("admitted");
    QTest::newRow("an address up to its cap") << "192.0.2.1" << 0 << 3;
    QTest::newRow("every address of a client within the client's cap") << "s:c:%1" << 0 << 3;
    QTest::newRow("a subscriber's clients within its cap") << "s:c%1:1" << 0 << 6;
    QTest::newRow("a trusted front up to its own") << "front" << 0 << 5;
    QTest::newRow("what is left of the total") << "front" << 6 << 2;
    QTest::newRow("nothing once the total is held") << "192.0.2.1" << 8 << 0;
}

void ConnectionCapsTest::capsHoldPerAddressPerFrontAndInAll()
{
    QFETCH(QString, address);
    QFETCH(int, heldByOthers);
    QFETCH(int, admitted);
    ConnectionCaps caps = smallCaps();
    for (int i = 0; i < heldByOthers; ++i)
        QVERIFY(caps.admit("198.51.100." + std::to_string(i)));
    int let = 0;
    for (int i = 0; i < 10; ++i)
        let += caps.admit(address.arg(i).toStdString()) ? 1 : 0;
    QCOMPARE(let, admitted);
    QCOMPARE(caps.open(), unsigned(heldByOthers + admitted));
}

void ConnectionCapsTest::aClosedConnectionMakesRoom()
{
    ConnectionCaps caps = smallCaps();
    for (int i = 0; i < 3; ++i)
        QVERIFY(caps.admit("192.0.2.1"));
    QVERIFY(!caps.admit("192.0.2.1"));
    caps.closed("192.0.2.1");
    QVERIFY(caps.admit("192.0.2.1"));
    // A close of an address never admitted changes nothing.
    caps.closed("203.0.113.9");
    QCOMPARE(caps.open(), 3u);
    // A subscriber's room comes back with its clients' connections.
    caps = smallCaps();
    for (const char *address : {"s:a:1", "s:a:2", "s:a:3", "s:b:1", "s:b:2", "s:b:3"})
        QVERIFY(caps.admit(address));
    QVERIFY(!caps.admit("s:c:1"));
    caps.closed("s:a:2");
    QVERIFY(caps.admit("s:c:1"));
}

QTEST_GUILESS_MAIN(ConnectionCapsTest)
#include "tst_connectioncaps.moc"
