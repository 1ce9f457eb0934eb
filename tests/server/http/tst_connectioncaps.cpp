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

ConnectionCaps smallCaps()
{
    return ConnectionCaps({3, 5, 8}, [](const std::string &address) { return address == "front"; });
}

} // namespace

// How many of ten connections from one address are let in, after others already hold some.
void ConnectionCapsTest::capsHoldPerAddressPerFrontAndInAll_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("heldByOthers");
    QTest::addColumn<int>("admitted");
    QTest::newRow("an address up to its cap") << "192.0.2.1" << 0 << 3;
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
        let += caps.admit(address.toStdString()) ? 1 : 0;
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
}

QTEST_GUILESS_MAIN(ConnectionCapsTest)
#include "tst_connectioncaps.moc"
