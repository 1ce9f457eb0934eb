// SPDX-License-Identifier: MIT
#include "server/descriptions/databaseoptions.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

// A database password written into the URL can be read by every user of the machine from the
// process list: the service warns, whichever URL option carries it, and only then.
class DatabasePasswordTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void warnsOfAPasswordInTheUrl_data();
    void warnsOfAPasswordInTheUrl();
};

void DatabasePasswordTest::warnsOfAPasswordInTheUrl_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("warns");

    QTest::newRow("user alone") << u"--database"_s << u"postgresql://opisgen@127.0.0.1:1/db"_s
                                << false;
    QTest::newRow("user and password")
        << u"--database"_s << u"postgresql://opisgen:secret@127.0.0.1:1/db"_s << true;
    QTest::newRow("empty password")
        << u"--database"_s << u"postgresql://opisgen:@127.0.0.1:1/db"_s << false;
    QTest::newRow("password in the query")
        << u"--database"_s << u"postgres://127.0.0.1:1/db?user=opisgen&Password=secret"_s << true;
    QTest::newRow("copy target with a password")
        << u"--migrate-to"_s << u"postgresql://opisgen:secret@127.0.0.1:1/db"_s << true;
}

void DatabasePasswordTest::warnsOfAPasswordInTheUrl()
{
    QFETCH(QString, option);
    QFETCH(QString, url);
    QFETCH(bool, warns);
    QCOMPARE(urlCarriesPassword(url), warns);

    // Nothing listens on port 1: the service says what it has to say, then gives up at once.
    QTemporaryDir data;
    QVERIFY(data.isValid());
    QProcess server;
    server.start(QStringLiteral(OPISGEN_SERVER_BINARY),
                 {u"--data-dir"_s, data.path(), u"--port"_s, u"0"_s, u"--database-wait"_s, u"0"_s,
                  option, url});
    QVERIFY(server.waitForFinished(60000));
    const QString said = QString::fromUtf8(server.readAllStandardError());
    QVERIFY2(server.exitCode() != 0, qPrintable(said));
    const QString warning = u"opisgen-server: warning: the password in the database URL can be "
                            "read by every user of this machine; put it in ~/.pgpass instead\n"_s;
    QVERIFY2(said.startsWith(warning) == warns, qPrintable(said));
    QVERIFY2(said.count(warning) == (warns ? 1 : 0), qPrintable(said));
}

QTEST_GUILESS_MAIN(DatabasePasswordTest)
#include "tst_databasepassword.moc"
