// SPDX-License-Identifier: MIT
#include "postgresserver.h"

#include "loopbackport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <pwd.h>
#include <unistd.h>

namespace {

// Runs a throwaway PostgreSQL cluster through its command line tools, which all pass through one
// helper that switches account when the test is root. The first start creates the cluster and
// picks the port; later starts reuse both, so a server can be stopped and started again with its
// data and URL unchanged. Whether it runs is remembered in a flag that start and stop set from the
// exit of pg_ctl. Destruction stops the server before the folder is removed.
const QString binaries = QStringLiteral("/usr/lib/postgresql/15/bin/");
const QString account = QStringLiteral("opisgen");

bool runsAsRoot()
{
    return ::geteuid() == 0;
}

} // namespace

PostgresServer::PostgresServer()
{
    // QTemporaryDir makes a folder that only its owner can enter, so under root it is handed to
    // "postgres" before any tool runs. If that account does not exist the folder stays as it is, a
    // case that unavailableReason() reports.
    if (runsAsRoot()) {
        // The folder must belong to the account that runs the server.
        if (const passwd *user = ::getpwnam("postgres")) [[maybe_unused]]
            const int changed =
                ::chown(QFile::encodeName(m_dir.path()).constData(), user->pw_uid, user->pw_gid);
    }
}

PostgresServer::~PostgresServer()
{
    stop();
}

QString PostgresServer::unavailableReason()
{
    for (const char *tool : {"initdb", "pg_ctl", "createdb"}) {
        if (!QFile::exists(binaries + QLatin1String(tool)))
            return QStringLiteral("PostgreSQL 15 is not installed (%1 is missing; scripts/setup "
                                  "installs the Debian package postgresql-15)")
                .arg(binaries + QLatin1String(tool));
    }
    if (runsAsRoot() && !::getpwnam("postgres"))
        return QStringLiteral("running as root without the account \"postgres\" to run "
                              "PostgreSQL as");
    return {};
}

bool PostgresServer::runTool(const QString &tool, const QStringList &arguments,
                             QString *error) const
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    // The tools may run as another account, which might not be able to enter the test's own
    // working directory, while this folder belongs to it.
    process.setWorkingDirectory(m_dir.path());
    // The "--" ends runuser's own options, so the arguments that follow reach the tool.
    if (runsAsRoot())
        process.start(QStringLiteral("runuser"),
                      QStringList{"-u", "postgres", "--", binaries + tool} + arguments);
    else
        process.start(binaries + tool, arguments);
    // Longer than the 120 seconds given to pg_ctl by -t, so that pg_ctl gives up first and its
    // message can be reported.
    const bool finished = process.waitForFinished(180000);
    if (finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return true;
    if (error)
        *error = tool + QStringLiteral(" failed: ") +
                 QString::fromLocal8Bit(process.readAll()).trimmed();
    return false;
}

bool PostgresServer::start(QString *error)
{
    const QString data = m_dir.filePath(QStringLiteral("data"));
    // A failed initdb leaves the flag false, so the next call tries again. The port is chosen only
    // once, after success, which keeps url() valid across restarts.
    if (!m_initialised) {
        m_initialised = runTool(QStringLiteral("initdb"),
                                {"-D", data, "-U", account, "-A", "trust", "-E", "UTF8",
                                 "--locale=C", "--no-sync", "--no-instructions"},
                                error);
        if (!m_initialised)
            return false;
        m_port = freeLoopbackPort();
    }
    // fsync off: the tests stop the server, they never pull the power, and it is much faster.
    const QString options = QStringLiteral("-c listen_addresses=127.0.0.1 -c port=%1 "
                                           "-c unix_socket_directories=%2 -c fsync=off")
                                .arg(m_port)
                                .arg(m_dir.path());
    m_running = runTool(QStringLiteral("pg_ctl"),
                        {"-D", data, "-l", m_dir.filePath(QStringLiteral("server.log")), "-w", "-t",
                         "120", "-o", options, "start"},
                        error);
    // pg_ctl says little about the cause, since the server writes to its own log; the last 2000
    // bytes of that are added.
    if (!m_running && error) {
        QFile log(m_dir.filePath(QStringLiteral("server.log")));
        if (log.open(QIODevice::ReadOnly))
            *error += QStringLiteral("\n") + QString::fromLocal8Bit(log.readAll().right(2000));
    }
    return m_running;
}

bool PostgresServer::stop()
{
    if (!m_running)
        return true;
    // A failed stop leaves m_running true, so the destructor tries once more; a call when nothing
    // runs succeeds at once.
    m_running = !runTool(
        QStringLiteral("pg_ctl"),
        {"-D", m_dir.filePath(QStringLiteral("data")), "-m", "fast", "-w", "-t", "120", "stop"},
        nullptr);
    return !m_running;
}

QString PostgresServer::url(const QString &database) const
{
    // No password is needed, because initdb set up the cluster with "trust" authentication.
    return QStringLiteral("postgresql://%1@127.0.0.1:%2/%3").arg(account).arg(m_port).arg(database);
}

bool PostgresServer::createDatabase(const QString &name, QString *error)
{
    return runTool(QStringLiteral("createdb"),
                   {"-h", "127.0.0.1", "-p", QString::number(m_port), "-U", account, name}, error);
}
