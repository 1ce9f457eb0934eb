// SPDX-License-Identifier: MIT
// Whose version a page shows, against the real server on SQLite and on PostgreSQL, directly and
// behind the shipped nginx site: clients on several loopback addresses (127.0.0.x, each one a
// client of its own) as an owner, a stranger who knows the page's id, and a viewer.
#include "loopbackport.h"
#include "nginxfront.h"
#include "postgresserver.h"
#include "server/postgres/postgresconnections.h"
#include "serverprocess.h"

#include <QCryptographicHash>
#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int slowMs = 180000;
constexpr int versionsPerHour = 3;
const QString pageId = QStringLiteral("00112233445566778899aabbccddeeff");
const char *const owner = "127.0.0.2";
const char *const stranger = "127.0.0.3";
const char *const viewer = "127.0.0.4";

struct Reply
{
    int status = 0; // 0: no answer
    QByteArray body;
};

// One request on a connection of its own from the source address, read to the connection's end.
Reply exchange(int port, const char *source, const QByteArray &request)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{120, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(quint16(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    QByteArray received;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof(from)) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) == 0 &&
        ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) == request.size()) {
        char buffer[65536];
        for (ssize_t got; (got = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;)
            received.append(buffer, got);
    }
    ::close(fd);
    static const QRegularExpression statusLine(QStringLiteral("^HTTP/1\\.1 (\\d{3}) "));
    const QRegularExpressionMatch match = statusLine.match(QString::fromLatin1(received.left(20)));
    if (!match.hasMatch())
        return {};
    return {match.captured(1).toInt(), received.mid(received.indexOf("\r\n\r\n") + 4)};
}

Reply submit(int port, const char *source, const QString &fileName)
{
    const QByteArray form =
        "mi=General&th=&sc=&fn=" + QUrl::toPercentEncoding(fileName) + "&id=" + pageId.toLatin1();
    return exchange(port, source,
                    "POST /generator/prepare.php HTTP/1.1\r\nHost: opisgen\r\n"
                    "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                        QByteArray::number(form.size()) + "\r\nConnection: close\r\n\r\n" + form);
}

Reply view(int port, const char *source, const QString &query = {})
{
    return exchange(port, source,
                    "GET /generator/?id=" + pageId.toLatin1() + query.toLatin1() +
                        " HTTP/1.1\r\nHost: opisgen\r\nConnection: close\r\n\r\n");
}

// The file name of the version a page shows, from the title the page gives it.
QString shownFile(const Reply &page)
{
    static const QRegularExpression title(QStringLiteral("<title>([^<]*)</title>"));
    const QRegularExpressionMatch match = title.match(QString::fromUtf8(page.body));
    return page.status == 200 && match.hasMatch() ? match.captured(1) : QStringLiteral("none");
}

// The layout of the previous release, with version 1 of the page from a sender not recorded.
bool writePreviousSqlite(const QString &dataDir)
{
    QDir().mkpath(dataDir);
    sqlite3 *db = nullptr;
    const QByteArray sql =
        "CREATE TABLE description_versions (id TEXT NOT NULL, version INTEGER NOT NULL,"
        " mi TEXT NOT NULL, th TEXT NOT NULL, fn TEXT NOT NULL, sc TEXT NOT NULL,"
        " created INTEGER NOT NULL, PRIMARY KEY (id, version));"
        "INSERT INTO description_versions VALUES ('" +
        pageId.toLatin1() +
        "', 1, 'General', '', 'old.mkv', '', 1700000000);"
        "PRAGMA user_version = 1;";
    const bool ok =
        sqlite3_open(QDir(dataDir).filePath("descriptions.sqlite").toUtf8(), &db) == SQLITE_OK &&
        sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

bool writePreviousPostgres(const QString &url)
{
    PostgresConnections connections(url, 1);
    QString error;
    if (!connections.connect(&error))
        return false;
    const QByteArray sql =
        "CREATE TABLE descriptions (id text PRIMARY KEY, latest integer NOT NULL,"
        " recent bigint[] NOT NULL DEFAULT '{}');"
        "CREATE TABLE description_versions (id text NOT NULL, version integer NOT NULL,"
        " mi bytea NOT NULL, th bytea NOT NULL, fn bytea NOT NULL, sc bytea NOT NULL,"
        " created bigint NOT NULL, PRIMARY KEY (id, version));"
        "INSERT INTO descriptions VALUES ('" +
        pageId.toLatin1() +
        "', 1, '{}');"
        "INSERT INTO description_versions VALUES ('" +
        pageId.toLatin1() + "', 1, 'General', '', 'old.mkv', '', 1700000000);";
    return connections.run({sql.constData(), {}, false, true}).ok();
}

} // namespace

class ServerOwnersTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase_data();
    void initTestCase();
    void init();
    void cleanup();
    void aStrangersVersionsReplaceNobodysPage();
    void aStrangerUsesUpNoneOfTheOwnersHour();
    void pagesOfThePreviousReleaseStayTheirFirstSenders();

private:
    static QString placeFor(const char *what);
    // The place of a test's pages, made a database of its own for a PostgreSQL row; empty when
    // it cannot be made.
    QString newDatabase(const char *what);
    // Starts the service of the row over the data folder (and a database of that name) and,
    // for a row behind nginx, the front; the port clients use, or 0.
    int start(const QString &database);
    // Stops and starts the service on the same data, as after a restart.
    int restart();

    PostgresServer m_postgres;
    QString m_postgresMissing;
    QString m_nginxMissing;
    QTemporaryDir m_data;
    QStringList m_arguments;
    int m_servicePort = 0;
    std::unique_ptr<ServerProcess> m_service;
    std::unique_ptr<NginxFront> m_front;
};

void ServerOwnersTest::initTestCase_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<bool>("throughNginx");
    QTest::newRow("sqlite, direct") << QStringLiteral("sqlite") << false;
    QTest::newRow("sqlite, nginx") << QStringLiteral("sqlite") << true;
    QTest::newRow("postgresql, direct") << QStringLiteral("postgresql") << false;
    QTest::newRow("postgresql, nginx") << QStringLiteral("postgresql") << true;
}

void ServerOwnersTest::initTestCase()
{
    m_nginxMissing = NginxFront::unavailableReason();
    m_postgresMissing = PostgresServer::unavailableReason();
    if (m_postgresMissing.isEmpty() && !m_postgres.start(&m_postgresMissing))
        QFAIL(qPrintable(m_postgresMissing));
}

void ServerOwnersTest::init()
{
    QFETCH_GLOBAL(QString, engine);
    QFETCH_GLOBAL(bool, throughNginx);
    if (engine == u"postgresql" && !m_postgresMissing.isEmpty())
        QSKIP(qPrintable(m_postgresMissing));
    if (throughNginx && !m_nginxMissing.isEmpty())
        QSKIP(qPrintable(m_nginxMissing));
}

void ServerOwnersTest::cleanup()
{
    m_front.reset();
    m_service.reset();
}

// A name of the row's own for its data folder and database.
QString ServerOwnersTest::placeFor(const char *what)
{
    QFETCH_GLOBAL(QString, engine);
    QFETCH_GLOBAL(bool, throughNginx);
    return QStringLiteral("%1_%2_%3")
        .arg(QLatin1String(what), engine,
             throughNginx ? QStringLiteral("nginx") : QStringLiteral("direct"));
}

QString ServerOwnersTest::newDatabase(const char *what)
{
    QFETCH_GLOBAL(QString, engine);
    const QString database = placeFor(what);
    if (engine == u"postgresql" && !m_postgres.createDatabase(database, nullptr))
        return {};
    return database;
}

int ServerOwnersTest::start(const QString &database)
{
    QFETCH_GLOBAL(QString, engine);
    QFETCH_GLOBAL(bool, throughNginx);
    m_servicePort = freeLoopbackPort();
    m_arguments = QStringList{"--port",
                              QString::number(m_servicePort),
                              "--data-dir",
                              m_data.filePath(database),
                              "--versions-per-hour",
                              QString::number(versionsPerHour)};
    if (engine == u"postgresql")
        m_arguments += {"--database", m_postgres.url(database)};
    // The front on this machine is the one address whose forwarding headers are believed.
    if (throughNginx)
        m_arguments += {"--trusted-proxy", "127.0.0.1"};
    const int port = restart();
    if (port <= 0 || !throughNginx)
        return port;
    m_front = std::make_unique<NginxFront>();
    QString error;
    if (!m_front->start(
            QStringLiteral(OPISGEN_NGINX_SITE),
            {{QStringLiteral("127.0.0.1:8765"), QStringLiteral("127.0.0.1:%1").arg(m_servicePort)},
             {QStringLiteral("/srv/opisgen/images/"), m_data.filePath("images/")}},
            &error)) {
        qWarning("nginx did not start: %s", qPrintable(error));
        return 0;
    }
    return m_front->port();
}

int ServerOwnersTest::restart()
{
    m_service.reset();
    m_service = std::make_unique<ServerProcess>(QStringLiteral(OPISGEN_SERVER_BINARY), m_arguments);
    if (m_service->waitUntilListening(slowMs) != m_servicePort)
        return 0;
    return m_front ? m_front->port() : m_servicePort;
}

void ServerOwnersTest::aStrangersVersionsReplaceNobodysPage()
{
    const QString database = newDatabase("page");
    QVERIFY(!database.isEmpty());
    const int port = start(database);
    QVERIFY(port > 0);

    QCOMPARE(submit(port, owner, "owner-1.mkv").status, 200);
    QCOMPARE(submit(port, stranger, "stranger-1.mkv").status, 200);
    // Everyone but the stranger still sees the owner's page; the stranger sees their own.
    QCOMPARE(shownFile(view(port, viewer)), QStringLiteral("owner-1.mkv"));
    QCOMPARE(shownFile(view(port, owner)), QStringLiteral("owner-1.mkv"));
    QCOMPARE(shownFile(view(port, stranger)), QStringLiteral("stranger-1.mkv"));
    QCOMPARE(submit(port, owner, "owner-2.mkv").status, 200);
    QCOMPARE(submit(port, stranger, "stranger-2.mkv").status, 200);
    QCOMPARE(shownFile(view(port, viewer)), QStringLiteral("owner-2.mkv"));

    // Every version stays listed and can be asked for by anyone.
    const Reply page = view(port, viewer);
    for (int version = 1; version <= 4; ++version) {
        const QByteArray line =
            version == 3 ? "<strong>Wersja 3</strong>"
                         : QStringLiteral("v=%1\">Wersja %1</a>").arg(version).toLatin1();
        QVERIFY2(page.body.contains(line), page.body.constData());
    }
    QCOMPARE(shownFile(view(port, viewer, "&v=2")), QStringLiteral("stranger-1.mkv"));

    // After a restart the senders are still who they were.
    QCOMPARE(restart(), port);
    QCOMPARE(shownFile(view(port, viewer)), QStringLiteral("owner-2.mkv"));
    QCOMPARE(shownFile(view(port, stranger)), QStringLiteral("stranger-2.mkv"));
}

void ServerOwnersTest::aStrangerUsesUpNoneOfTheOwnersHour()
{
    const QString database = newDatabase("hour");
    QVERIFY(!database.isEmpty());
    const int port = start(database);
    QVERIFY(port > 0);

    QCOMPARE(submit(port, owner, "owner-1.mkv").status, 200);
    // A stranger who knows the id fills their own hour of it, and no more.
    for (int i = 1; i <= versionsPerHour; ++i)
        QCOMPARE(submit(port, stranger, QStringLiteral("stranger-%1.mkv").arg(i)).status, 200);
    const Reply refused = submit(port, stranger, "stranger-4.mkv");
    QCOMPARE(refused.status, 429);
    QVERIFY2(refused.body.contains("najwiecej 3"), refused.body.constData());
    for (int i = 2; i <= versionsPerHour; ++i)
        QCOMPARE(submit(port, owner, QStringLiteral("owner-%1.mkv").arg(i)).status, 200);
    QCOMPARE(submit(port, owner, "owner-4.mkv").status, 429);
    // The count outlives a restart.
    QCOMPARE(restart(), port);
    QCOMPARE(submit(port, stranger, "stranger-5.mkv").status, 429);
    QCOMPARE(submit(port, viewer, "viewer-1.mkv").status, 200);
}

void ServerOwnersTest::pagesOfThePreviousReleaseStayTheirFirstSenders()
{
    QFETCH_GLOBAL(QString, engine);
    const QString database = newDatabase("previous");
    QVERIFY(!database.isEmpty());
    if (engine == u"postgresql") {
        QVERIFY(writePreviousPostgres(m_postgres.url(database)));
    } else {
        QVERIFY(writePreviousSqlite(m_data.filePath(database)));
    }
    const int port = start(database);
    QVERIFY(port > 0);

    QCOMPARE(submit(port, stranger, "stranger-1.mkv").status, 200);
    QCOMPARE(shownFile(view(port, viewer)), QStringLiteral("old.mkv"));
    QCOMPARE(shownFile(view(port, stranger)), QStringLiteral("stranger-1.mkv"));
    QCOMPARE(shownFile(view(port, viewer, "&v=2")), QStringLiteral("stranger-1.mkv"));
}

QTEST_GUILESS_MAIN(ServerOwnersTest)
#include "tst_serverowners.moc"
