// SPDX-License-Identifier: MIT
#include "serverfixture.h"

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <csignal>
#include <httplib.h>
#include <thread>

namespace {

// The real opisgen-server started on a free port over a data folder.
class ServerProcess
{
public:
    // Port 0 lets the system pick a free port, which is then read back from the line the server
    // prints. If the server exits early, stays silent for 60 seconds or prints something else,
    // port() stays -1, so a test checks port() > 0 before it sends anything.
    explicit ServerProcess(const QString &dataDir, const QStringList &extra = {})
    {
        m_process.start(QStringLiteral(OPISGEN_SERVER_BINARY),
                        QStringList{"--port", "0", "--data-dir", dataDir} + extra);
        QByteArray out;
        // Anchored at both ends: extra text on standard output before or after the address leaves
        // the port at -1.
        static const QRegularExpression ready(
            QStringLiteral("^opisgen-server listening on http://127\\.0\\.0\\.1:(\\d+)\\n$"));
        // One read may bring only part of the line, so the pieces are joined until a newline
        // comes. The 60 seconds count anew for each wait.
        while (!out.contains('\n') && m_process.waitForReadyRead(60000))
            out += m_process.readAllStandardOutput();
        m_firstLine = out;
        const QRegularExpressionMatch match = ready.match(QString::fromLatin1(out));
        if (match.hasMatch())
            m_port = match.captured(1).toInt();
    }
    // A failed check returns from the test early, so the process is ended here. A server that the
    // test has already stopped and waited for is left alone.
    ~ServerProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(60000);
        }
    }

    int port() const { return m_port; }
    // Whatever was read while waiting for the port; the tests print it when the port is missing.
    QByteArray firstLine() const { return m_firstLine; }
    QProcess &process() { return m_process; }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }

private:
    QProcess m_process;
    QByteArray m_firstLine;
    int m_port = -1;
};

// Copies by length, not up to the first zero byte, since image bodies contain zeros.
QByteArray bytesOf(const std::string &text)
{
    return QByteArray(text.data(), qsizetype(text.size()));
}

// Goes both into the form body and into its Content-Type header; the two must agree for the parts
// to be found.
const QByteArray boundary = "7d1e55aa-0b6c-4c1e-9a9e-3b2f5c6d7e8f";

} // namespace

// Watches the server from outside, as a process: its exit codes, its two output streams, its
// answers over HTTP and what it leaves in the data folder.
class ServerProcessTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void stopsCleanlyOnSignal_data();
    void stopsCleanlyOnSignal();
    void helpAndBadOptions();
    void secondServerOnTheSamePortFails();
    void concurrentUploadsLoseNothing();
    void killedServerKeepsEveryAcknowledgedPage();
};

void ServerProcessTest::stopsCleanlyOnSignal_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
}

// The request comes before the signal so that the log has a line to check. An unhandled SIGTERM or
// SIGINT would end the process as a crash; NormalExit with code 0 shows that the server caught the
// signal and left by itself.
void ServerProcessTest::stopsCleanlyOnSignal()
{
    QFETCH(int, signal);
    QTemporaryDir dir;
    ServerProcess server(dir.path());
    QVERIFY2(server.port() > 0, server.firstLine().constData());

    httplib::Client client("127.0.0.1", server.port());
    const auto reply = client.Get("/generator/?id=00112233445566778899aabbccddeeff");
    QVERIFY(reply);
    QCOMPARE(reply->status, 404);

    ::kill(pid_t(server.process().processId()), signal);
    QVERIFY(server.process().waitForFinished(60000));
    QCOMPARE(server.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(server.process().exitCode(), 0);
    // The constructor has already taken the ready line, so empty here means that nothing followed
    // it.
    QCOMPARE(server.process().readAllStandardOutput(), QByteArray());
    const QByteArray log = server.process().readAllStandardError();
    // Each line starts with the time in ISO 8601 and names the page the request names.
    QVERIFY2(
        QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z "
                                          "GET /generator/ 404 \\d+ \\d+\\.\\dms "
                                          "id=00112233445566778899aabbccddeeff$"),
                           QRegularExpression::MultilineOption)
            .match(QString::fromLatin1(log))
            .hasMatch(),
        log.constData());
}

void ServerProcessTest::helpAndBadOptions()
{
    QProcess help;
    // A fixed XDG_DATA_HOME makes the default data folder the same on every machine, so its full
    // path can be looked for in the help.
    help.setProcessEnvironment([] {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_DATA_HOME"), QStringLiteral("/srv/data-home"));
        return environment;
    }());
    help.start(QStringLiteral(OPISGEN_SERVER_BINARY), {QStringLiteral("--help")});
    QVERIFY(help.waitForFinished(60000));
    QCOMPARE(help.exitCode(), 0);
    // Line breaks and padding become single spaces, so a default that the help wraps over two
    // lines is still found.
    const QByteArray text = help.readAllStandardOutput().simplified();
    for (const char *option :
         {"--address", "--port", "--data-dir", "--public-url", "--max-body", "--version"})
        QVERIFY2(text.contains(option), option);
    // Every default is shown, the data folder as it is on this machine.
    for (const char *defaultValue : {"default: 127.0.0.1", "default: 8765",
                                     "default: /srv/data-home/opisgen-server", "default: 33554432"})
        QVERIFY2(text.contains(defaultValue), text.constData());

    QProcess version;
    version.start(QStringLiteral(OPISGEN_SERVER_BINARY), {QStringLiteral("--version")});
    QVERIFY(version.waitForFinished(60000));
    QCOMPARE(version.exitCode(), 0);
    QCOMPARE(version.readAllStandardOutput(), QByteArray("opisgen-server " OPISGEN_VERSION "\n"));

    QTemporaryDir dir;
    struct Refusal
    {
        QStringList arguments;
        int exitCode;
        QByteArray says;
    };
    // Code 2 stands for options the server refuses, while a port already in use ends with 1 in the
    // next test. The message must name what was wrong.
    const QList<Refusal> refusals = {
        {{"--port", "x"}, 2, "--port"},
        {{"--max-body", "-1"}, 2, "--max-body"},
        {{"--public-url", "javascript:alert(1)"}, 2, "--public-url"},
        {{"--bogus"}, 2, "bogus"},
        {{"video.mkv"}, 2, "video.mkv"},
        // Links made from a wildcard address work from nowhere.
        {{"--address", "0.0.0.0"}, 2, "pass --public-url"},
    };
    for (const Refusal &refusal : refusals) {
        QProcess bad;
        bad.start(QStringLiteral(OPISGEN_SERVER_BINARY),
                  refusal.arguments + QStringList{"--data-dir", dir.path()});
        // A server that accepted the options would keep running and fail here by timeout.
        QVERIFY(bad.waitForFinished(60000));
        QCOMPARE(bad.exitCode(), refusal.exitCode);
        const QByteArray error = bad.readAllStandardError();
        QVERIFY2(error.contains(refusal.says), error.constData());
        QCOMPARE(bad.readAllStandardOutput(), QByteArray());
    }
    // All the refused starts shared this folder, so none of them wrote to it before its options
    // were checked.
    QVERIFY(QDir(dir.path()).isEmpty());
}

void ServerProcessTest::secondServerOnTheSamePortFails()
{
    QTemporaryDir first;
    // A data folder of its own leaves the port as the only thing the two servers compete for.
    QTemporaryDir second;
    ServerProcess server(first.path());
    QVERIFY2(server.port() > 0, server.firstLine().constData());

    QProcess other;
    other.start(QStringLiteral(OPISGEN_SERVER_BINARY),
                {"--port", QString::number(server.port()), "--data-dir", second.path()});
    QVERIFY(other.waitForFinished(60000));
    QCOMPARE(other.exitCode(), 1);
    QCOMPARE(other.readAllStandardOutput(), QByteArray());
    QVERIFY(other.readAllStandardError().contains("cannot listen"));
}

void ServerProcessTest::concurrentUploadsLoseNothing()
{
    QTemporaryDir dir;
    QTemporaryDir images;
    const int count = 200;
    QHash<QString, QByteArray> sent;
    for (int i = 0; i < count; ++i) {
        // Even numbers are PNG, odd ones JPEG: 7 gives img007.jpg. Widths run from 64 to 263, so
        // no two pictures are the same.
        const bool png = i % 2 == 0;
        const QString name =
            QStringLiteral("img%1.%2").arg(i, 3, 10, QLatin1Char('0')).arg(png ? "png" : "jpg");
        sent[name] = encodeImage(samplePicture(64 + i, 48), png ? "PNG" : "JPEG");
        QFile file(images.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(sent[name]);
    }
    ServerProcess server(dir.path());
    QVERIFY2(server.port() > 0, server.firstLine().constData());

    QProcess uploader;
    uploader.start(QStringLiteral("python3"), {QStringLiteral(OPISGEN_CONCURRENT_UPLOADS),
                                               QString::number(server.port()), images.path()});
    QVERIFY(uploader.waitForFinished(600000));
    QCOMPARE(uploader.exitCode(), 0);
    // Each line is a file name and its link, parted by a space. Trimming drops the last newline,
    // which would otherwise add an empty line to the count.
    const QList<QByteArray> lines = uploader.readAllStandardOutput().trimmed().split('\n');
    QCOMPARE(lines.size(), count);

    httplib::Client client("127.0.0.1", server.port());
    QSet<QString> links;
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.split(' ');
        QCOMPARE(fields.size(), 2);
        const QString name = QString::fromLatin1(fields[0]);
        const QString link = QString::fromLatin1(fields[1]);
        QVERIFY2(link.startsWith(server.baseUrl() + QStringLiteral("/i/")), line.constData());
        // Cuts the scheme, host and port off the link and leaves the path that the client asks
        // for.
        const auto served = client.Get(link.mid(server.baseUrl().size()).toStdString());
        QVERIFY(served);
        QCOMPARE(served->status, 200);
        QCOMPARE(bytesOf(served->body), sent[name]);
        QVERIFY(!QImage::fromData(bytesOf(served->body)).isNull());
        links.insert(link);
    }
    // Fewer links than uploads would mean that two pictures had been given the same one.
    QCOMPARE(links.size(), count);
    QCOMPARE(QDir(dir.filePath(QStringLiteral("images"))).entryList(QDir::Files).size(), count);
}

void ServerProcessTest::killedServerKeepsEveryAcknowledgedPage()
{
    QTemporaryDir dir;
    auto server = std::make_unique<ServerProcess>(dir.path());
    QVERIFY2(server->port() > 0, server->firstLine().constData());
    const int port = server->port();
    // Kept because the links carry this address, while the restarted server listens on another
    // port.
    const QString base = server->baseUrl();

    // A second thread keeps uploading and posting pages; the server is killed under it.
    std::atomic<int> acknowledged = 0;
    QList<QPair<QString, QString>> pages; // id and sheet link of every acknowledged page
    std::mutex pagesMutex;
    // The loop has no end of its own: it stops at the first request that fails, which the kill
    // brings about. So pages[i] always holds the page made in round i, which the checks at the end
    // rely on.
    std::thread writer([&] {
        httplib::Client client("127.0.0.1", port);
        for (int i = 0;; ++i) {
            const QByteArray image = encodeImage(samplePicture(50 + i, 40), "PNG");
            const auto upload =
                client.Post("/up.php", toolFormBody(boundary, image).toStdString(),
                            ("multipart/form-data; boundary=" + boundary).toStdString());
            // An empty result means that the connection broke; nothing was acknowledged, so
            // nothing is recorded.
            if (!upload || upload->status != 200)
                return;
            const QString link = toolDirectLink(bytesOf(upload->body));
            // Pads the hexadecimal number with the digit a to 32 characters: 3 becomes thirty-one
            // a's and a 3.
            const QString id = QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('a'));
            const QByteArray form = "mi=raport%20" + QByteArray::number(i) +
                                    "&th=" + QUrl::toPercentEncoding(link) +
                                    "&fn=f.mkv&sc=&id=" + id.toLatin1();
            const auto posted = client.Post("/generator/prepare.php", form.toStdString(),
                                            "application/x-www-form-urlencoded");
            if (!posted || posted->status != 200)
                return;
            // Reached only after both answers were 200. A page under way when the kill lands is
            // not listed, and the test makes no claim about it.
            const std::lock_guard lock(pagesMutex);
            pages.append({id, link});
            ++acknowledged;
        }
    });
    QTRY_VERIFY_WITH_TIMEOUT(acknowledged >= 10, 120000);
    // SIGKILL leaves the server no chance to flush or tidy up, and the writer is still sending at
    // this point.
    server->process().kill();
    QVERIFY(server->process().waitForFinished(60000));
    // After the join no other thread touches pages, so the checks below read it without the lock.
    writer.join();
    server.reset();

    // The same folder, opened again after the kill; the old address as public URL keeps it the
    // base of the server's links.
    ServerProcess restarted(dir.path(), {QStringLiteral("--public-url"), base});
    QVERIFY2(restarted.port() > 0, restarted.firstLine().constData());
    httplib::Client client("127.0.0.1", restarted.port());
    QVERIFY(pages.size() >= 10);
    for (int i = 0; i < pages.size(); ++i) {
        const auto &[id, link] = pages[i];
        const auto page = client.Get(("/generator/?id=" + id).toStdString());
        QVERIFY(page);
        QCOMPARE(page->status, 200);
        // The closing tag ends the number, so page 1 cannot pass with the text of page 10.
        QVERIFY(bytesOf(page->body).contains("raport " + QByteArray::number(i) + "</pre>"));
        // Only the path of the old link is used, sent to the new port.
        const auto image = client.Get(link.mid(base.size()).toStdString());
        QVERIFY(image);
        QCOMPARE(image->status, 200);
        QVERIFY(!QImage::fromData(bytesOf(image->body)).isNull());
    }
}

// Images are encoded and decoded here without a GUI application, so the tests need no display.
QTEST_GUILESS_MAIN(ServerProcessTest)
#include "tst_serverprocess.moc"
