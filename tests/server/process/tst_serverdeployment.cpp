// SPDX-License-Identifier: MIT
// The service as run for many users: PostgreSQL, two instances sharing one image folder, and
// nginx in front with the upstream site of dist/nginx/, all real programs on loopback.
#include "loopbackport.h"
#include "nginxfront.h"
#include "postgresserver.h"
#include "serverfixture.h"
#include "serverprocess.h"

#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <atomic>
#include <csignal>
#include <httplib.h>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Runs the real server binary twice against one PostgreSQL database and one image folder, with
// nginx before both. Tests send uploads and submissions through the front, keep those answered
// with 200, and then read them back from each instance directly by its port. initTestCase brings
// up the database, then the instances, then nginx, whose configuration needs the instances' ports.
// The tests share these processes, so one that kills an instance or stops the database must start
// it again. They also use separate ranges of submission numbers, because sending an id again could
// add a version to it.
const QByteArray boundary = "2f0d7c1e-5a3b-4d69-8e10-6b7c8d9e0f1a";

// Generous: the machine is shared and the burst is large.
constexpr int slowMs = 180000;

// The outcome of one request, kept apart from httplib so that it can be stored and compared after
// the client is gone.
struct Reply
{
    int status = 0; // 0: no answer at all
    QByteArray body;
};

// Uses a new client for each call, so threads can call it at the same time without sharing a
// connection. Any method other than GET is sent as a POST. A refused, broken or timed-out
// connection comes back as status 0, which no caller can mistake for an HTTP answer.
Reply request(int port, const std::string &method, const std::string &path,
              const QByteArray &body = {}, const std::string &type = {})
{
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(10);
    client.set_read_timeout(120);
    const httplib::Result result =
        method == "GET" ? client.Get(path)
                        : client.Post(path, body.constData(), size_t(body.size()), type);
    if (!result)
        return {};
    // The size is passed along because image bytes may contain zeros, at which a plain C string
    // would end.
    return {result->status, QByteArray(result->body.data(), qsizetype(result->body.size()))};
}

// Sends one image as the multipart form an uploading tool would send, and returns the answer
// unchecked, since some callers expect failures.
Reply upload(int port, const QByteArray &image)
{
    return request(port, "POST", "/up.php", toolFormBody(boundary, image),
                   "multipart/form-data; boundary=" + boundary.toStdString());
}

// The page id a submission is stored under, and the file name that shows it is that one.
struct Submission
{
    QString id;
    QString fileName;
};

Reply submit(int port, const Submission &submission)
{
    // The fixed report is already form-encoded: %0A is a line break, + a space and %3A a colon.
    // The file name is encoded here because names such as "run 1000.mkv" contain a space.
    const QByteArray form = "id=" + submission.id.toLatin1() +
                            "&mi=General%0AFormat+%3A+Matroska&th=&sc=&fn=" +
                            QUrl::toPercentEncoding(submission.fileName);
    return request(port, "POST", "/generator/prepare.php", form,
                   "application/x-www-form-urlencoded");
}

// Takes what follows /i/ in the direct link, so the image can be asked of any instance whatever
// host the link names. A link without /i/ gives an empty name.
QString imageNameOf(const Reply &reply)
{
    return toolDirectLink(reply.body).section(QStringLiteral("/i/"), 1);
}

// Derives both parts from n, so a submission can be rebuilt later from its number alone. The id is
// n in hexadecimal, padded with zeros to 32 digits: 1000 gives an id ending in 3e8 and the name
// "run 1000.mkv".
Submission submissionNumber(int n)
{
    return {QStringLiteral("%1").arg(n, 32, 16, QLatin1Char('0')),
            QStringLiteral("run %1.mkv").arg(n)};
}

// Asks one port for one version of the page, and needs both a 200 and the submission's own file
// name in it. No answer at all counts as not shown.
bool pageShows(int port, const Submission &submission, int version = 1)
{
    const Reply page = request(
        port, "GET",
        QStringLiteral("/generator/?id=%1&v=%2").arg(submission.id).arg(version).toStdString());
    return page.status == 200 && page.body.contains(submission.fileName.toLatin1());
}

} // namespace

class ServerDeploymentTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void everyInstanceServesWhatAnyAccepted();
    void killedInstanceLosesNothingAcknowledged();
    void instancesOutliveADatabaseRestart();

private:
    std::unique_ptr<ServerProcess> startInstance(int port, int waitSeconds = 60);
    void checkStoredEverywhere(const QList<QPair<QString, QByteArray>> &images,
                               const QList<Submission> &submissions);

    // Members are destroyed in reverse order, so nginx goes first, then the instances, and only
    // then the image folder and the database they use.
    PostgresServer m_database;
    QTemporaryDir m_shared;
    int m_ports[2] = {0, 0};
    std::unique_ptr<ServerProcess> m_instances[2];
    NginxFront m_front;
    // Counts on across tests and sets each picture's width, so no two uploads have the same
    // picture.
    int m_nextImage = 0;
};

// Every instance gets the same data folder and database, and differs only in its port and in how
// long it waits for the database at start.
std::unique_ptr<ServerProcess> ServerDeploymentTest::startInstance(int port, int waitSeconds)
{
    return std::make_unique<ServerProcess>(
        QStringLiteral(OPISGEN_SERVER_BINARY),
        QStringList{"--port", QString::number(port), "--data-dir", m_shared.path(), "--database",
                    m_database.url(QStringLiteral("opisgen")), "--database-wait",
                    QString::number(waitSeconds)});
}

void ServerDeploymentTest::initTestCase()
{
    // A machine without PostgreSQL or nginx skips the whole test and shows the reason.
    for (const QString &reason :
         {PostgresServer::unavailableReason(), NginxFront::unavailableReason()})
        if (!reason.isEmpty())
            QSKIP(qPrintable(reason));
    QString error;
    QVERIFY2(m_database.start(&error), qPrintable(error));
    QVERIFY2(m_database.createDatabase(QStringLiteral("opisgen"), &error), qPrintable(error));
    // Pairs of a text in the nginx site and what takes its place, so the shipped configuration
    // itself is tested with only its addresses, folder and limits changed.
    NginxFront::Replacements upstreams;
    for (int i = 0; i < 2; ++i) {
        m_ports[i] = freeLoopbackPort();
        m_instances[i] = startInstance(m_ports[i]);
        // Waiting before the next round means the first port is already in use when the second
        // free port is looked for, so the two cannot be the same.
        QCOMPARE(m_instances[i]->waitUntilListening(slowMs), m_ports[i]);
        // The site names ports 8765 and 8766; each is replaced by the port of one instance.
        upstreams.append({QStringLiteral("127.0.0.1:%1").arg(8765 + i),
                          QStringLiteral("127.0.0.1:%1").arg(m_ports[i])});
    }
    // The per-address limits would turn most of the test's burst, all from one address, into
    // 429; the burst is about instances failing, not about the limits.
    upstreams.append(
        {QStringLiteral("/srv/opisgen/images/"), m_shared.filePath(QStringLiteral("images/"))});
    upstreams.append({QStringLiteral("rate=10r/s"), QStringLiteral("rate=10000r/s")});
    upstreams.append({QStringLiteral("limit_conn opisgen_connections 16;"),
                      QStringLiteral("limit_conn opisgen_connections 1000;")});
    QVERIFY2(m_front.start(QStringLiteral(OPISGEN_NGINX_UPSTREAM_SITE), upstreams, &error),
             qPrintable(error));
}

void ServerDeploymentTest::checkStoredEverywhere(const QList<QPair<QString, QByteArray>> &images,
                                                 const QList<Submission> &submissions)
{
    // Goes to the instances' own ports and not through the front, which would hide which of them
    // answered. A failed check marks the test as failed but returns only from this function.
    for (const int port : m_ports) {
        for (const auto &[name, bytes] : images) {
            const Reply image = request(port, "GET", "/i/" + name.toStdString());
            QVERIFY2(image.status == 200 && image.body == bytes, qPrintable(name));
        }
        for (const Submission &submission : submissions) {
            QVERIFY2(pageShows(port, submission), qPrintable(submission.id));
            // Stored once: no retry made a second version of it.
            QVERIFY2(!pageShows(port, submission, 2), qPrintable(submission.id));
        }
    }
}

void ServerDeploymentTest::everyInstanceServesWhatAnyAccepted()
{
    QList<QPair<QString, QByteArray>> images;
    QList<Submission> submissions;
    for (int i = 0; i < 12; ++i) {
        const QByteArray png = encodeImage(samplePicture(40 + m_nextImage++, 30), "PNG");
        const Reply reply = upload(m_front.port(), png);
        QCOMPARE(reply.status, 200);
        images.append({imageNameOf(reply), png});
        const Submission submission = submissionNumber(1000 + i);
        QCOMPARE(submit(m_front.port(), submission).status, 200);
        submissions.append(submission);
    }
    // Each item was accepted by one instance, so the other can only serve it from the shared
    // database or folder.
    checkStoredEverywhere(images, submissions);
    // Shows that nginx really spread the work: each instance must have accepted at least one
    // upload and one submission, or the check above would prove little.
    for (const std::unique_ptr<ServerProcess> &instance : m_instances) {
        QVERIFY2(instance->log().contains("POST /up.php 200"), instance->log().constData());
        QVERIFY2(instance->log().contains("POST /generator/prepare.php 200"),
                 instance->log().constData());
    }
}

void ServerDeploymentTest::killedInstanceLosesNothingAcknowledged()
{
    // 200 uploads and 50 submissions, every fifth job a submission, as a run of many files
    // mixes them.
    constexpr int jobs = 250;
    const auto isSubmission = [](int job) {
        return job % 5 == 4;
    };
    // Pictures are encoded before the burst, so the threads only send. The places of submission
    // jobs stay empty.
    QList<QByteArray> pictures(jobs);
    for (int job = 0; job < jobs; ++job) {
        if (!isSubmission(job))
            pictures[job] = encodeImage(samplePicture(40 + m_nextImage++, 30), "PNG");
    }
    // Has its full size from the start, so each thread writes only its own job's element and
    // nothing is moved; no lock is needed.
    std::vector<Reply> replies(jobs);
    std::atomic<int> next = 0;
    std::atomic<int> finished = 0;
    std::vector<std::thread> clients;
    for (int c = 0; c < 12; ++c) {
        clients.emplace_back([&] {
            // next++ hands each job number to exactly one thread. A thread stops at the first
            // number past the end.
            for (int job = next++; job < jobs; job = next++) {
                replies[size_t(job)] = isSubmission(job)
                                           ? submit(m_front.port(), submissionNumber(job))
                                           : upload(m_front.port(), pictures[job]);
                ++finished;
            }
        });
    }
    // Waits for 62 of the 250 jobs, so the kill falls in the middle of the burst with work both
    // done and under way.
    QTRY_VERIFY_WITH_TIMEOUT(finished >= jobs / 4, slowMs);
    // A kill gives the process no chance to finish requests or write anything out, so what it had
    // acknowledged must already be stored.
    m_instances[0]->process().kill();
    // The replies are plain values, so they may be read only after every thread that writes them
    // has ended.
    for (std::thread &client : clients)
        client.join();

    QList<QPair<QString, QByteArray>> images;
    QList<Submission> submissions;
    int failed = 0;
    for (int job = 0; job < jobs; ++job) {
        const Reply &reply = replies[size_t(job)];
        // A request without a 200 was promised nothing and may or may not have been stored, so it
        // is only counted.
        if (reply.status != 200) {
            ++failed;
            continue;
        }
        if (isSubmission(job))
            submissions.append(submissionNumber(job));
        else
            images.append({imageNameOf(reply), pictures[job]});
    }
    qInfo("%d of %d requests got 200 around the kill", jobs - failed, jobs);
    // Most go on through the other instance; only those under way on the killed one fail.
    QVERIFY2(failed < jobs / 4, qPrintable(QString::number(failed)));

    // Comes back on its old port, which nginx and m_ports still name, so the stored items are also
    // read through the instance that was killed.
    m_instances[0] = startInstance(m_ports[0]);
    QCOMPARE(m_instances[0]->waitUntilListening(slowMs), m_ports[0]);
    checkStoredEverywhere(images, submissions);
}

void ServerDeploymentTest::instancesOutliveADatabaseRestart()
{
    QVERIFY(m_database.stop());
    // While it is down: a request fails at once with a 503, which a front may try elsewhere, and
    // a new instance waits.
    QCOMPARE(submit(m_ports[1], submissionNumber(5000)).status, 503);
    QCOMPARE(
        request(m_ports[1], "GET", "/generator/?id=" + submissionNumber(1).id.toStdString()).status,
        503);
    // The next two instances are both started while the database is down: this one may wait 300
    // seconds and must come up later, the other may not wait and must exit with 1.
    const int latePort = freeLoopbackPort();
    const std::unique_ptr<ServerProcess> late = startInstance(latePort, 300);
    QVERIFY2(late->waitForLog("the database does not answer yet", slowMs), late->log().constData());
    ServerProcess impatient(QStringLiteral(OPISGEN_SERVER_BINARY),
                            {"--port", "0", "--data-dir", m_shared.path(), "--database",
                             m_database.url(QStringLiteral("opisgen")), "--database-wait", "0"});
    QVERIFY(impatient.process().waitForFinished(slowMs));
    QCOMPARE(impatient.process().exitCode(), 1);
    QVERIFY2(impatient.log().contains("the database did not answer"), impatient.log().constData());

    QString error;
    QVERIFY2(m_database.start(&error), qPrintable(error));
    // The late instance got its database URL before the restart, so the database has to come back
    // at the same address for it to start listening.
    QCOMPARE(late->waitUntilListening(slowMs), latePort);
    // The first request after the restart already succeeds on each instance.
    const Submission first = submissionNumber(5001);
    const Submission second = submissionNumber(5002);
    // Each of the old instances takes one submission without a trial request before it, so each
    // must replace its lost database connection by itself.
    QCOMPARE(submit(m_ports[0], first).status, 200);
    QCOMPARE(submit(m_ports[1], second).status, 200);
    for (const int port : {m_ports[0], m_ports[1], latePort}) {
        QVERIFY(pageShows(port, first));
        QVERIFY(pageShows(port, second));
    }
}

QTEST_GUILESS_MAIN(ServerDeploymentTest)
#include "tst_serverdeployment.moc"
