// SPDX-License-Identifier: MIT
#include "harness.h"

#include "support/standintool.h"

#include <QClipboard>
#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <algorithm>

namespace e2e {

namespace {

bool waitForProcess(QProcess &process, int timeoutMs)
{
    if (process.state() == QProcess::NotRunning)
        return process.error() != QProcess::FailedToStart;
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&process, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    limit.start(timeoutMs);
    if (process.state() != QProcess::NotRunning)
        loop.exec();
    if (process.state() == QProcess::NotRunning)
        return process.error() != QProcess::FailedToStart;
    process.kill();
    process.waitForFinished(5000);
    return false;
}

} // namespace

quint16 servicePort()
{
    // Below the range that the system hands out to outgoing connections, where another test's
    // client could take the port between this check and the peer's listening.
    static const quint16 port = [] {
        for (int attempt = 0; attempt < 100; ++attempt) {
            const auto candidate = quint16(QRandomGenerator::global()->bounded(20000, 32000));
            QTcpServer probe;
            if (probe.listen(QHostAddress::LocalHost, candidate))
                return candidate;
        }
        return quint16(0);
    }();
    return port;
}

QString descriptionServiceBase()
{
    return QStringLiteral("http://127.0.0.1:%1").arg(servicePort());
}

quint16 builtInServicePort()
{
    return QUrl(QStringLiteral("http://" OPISGEN_IMAGE_HOST)).port(80);
}

QString machineSettingsFile()
{
    const QString path =
        QLibraryInfo::path(QLibraryInfo::SettingsPath) + QStringLiteral("/opisgen/opisgen.conf");
    return QFile::exists(path) ? path : QString();
}

Workspace::Workspace()
{
    QDir().mkpath(toolDir());
    QDir().mkpath(QFileInfo(settingsFile()).path());
    const QByteArray host = "127.0.0.1:" + QByteArray::number(servicePort());
    QFile settings(settingsFile());
    if (settings.open(QIODevice::WriteOnly))
        settings.write("[General]\nimageHost=" + host + "\ndescriptionHost=" + host + '\n');
}

void Workspace::addWrappedTool(const QString &name, const QString &lines)
{
    // The clock fixed for opisgen is not the tools' business.
    writeStandInTool(QDir(toolDir()).filePath(name),
                     QStringLiteral("WORK=%1\nPATH=/usr/bin:/bin\n"
                                    "unset LD_PRELOAD FAKETIME\n%2\nexec %3 \"$@\"\n")
                         .arg(shellQuoted(dir.path()), lines, shellQuoted(realTool(name))));
}

void Workspace::addRealTool(const QString &name)
{
    addWrappedTool(name, {});
}

void Workspace::addLoggingFfmpeg(const QString &linesBeforeGrab)
{
    addWrappedTool(QStringLiteral("ffmpeg"),
                   // Grabs run side by side: the lock makes n the grab's own place in the log.
                   QStringLiteral("if [ \"$1\" = -ss ]; then\n"
                                  "  exec 9>>\"$WORK/grabs.lock\"\n"
                                  "  flock 9\n"
                                  "  printf '%s\\t%s\\n' \"$2\" \"$4\" >> \"$WORK/grabs.txt\"\n"
                                  "  n=$(wc -l < \"$WORK/grabs.txt\")\n"
                                  "  exec 9>&-\n"
                                  "%1\nfi")
                       .arg(linesBeforeGrab));
}

void Workspace::addBrowser()
{
    // Written aside and moved, so that the test never reads half a line.
    writeStandInTool(QDir(toolDir()).filePath(QStringLiteral("xdg-open")),
                     QStringLiteral("printf '%s\\n' \"$1\" > %1.part && /bin/mv %1.part %1\n")
                         .arg(shellQuoted(path(QStringLiteral("browser.txt")))));
}

QList<QPair<QString, QString>> Workspace::grabs() const
{
    QFile file(path(QStringLiteral("grabs.txt")));
    QList<QPair<QString, QString>> result;
    if (!file.open(QIODevice::ReadOnly))
        return result;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        const qsizetype tab = line.indexOf(QLatin1Char('\t'));
        if (tab > 0)
            result.append({line.left(tab), line.mid(tab + 1)});
    }
    // Grabs running side by side log in any order; a file's grabs all end before the next file's
    // start, and its seeks grow with the frame number.
    for (qsizetype first = 0; first < result.size(); first += 9) {
        std::stable_sort(
            result.begin() + first, result.begin() + qMin(first + 9, result.size()),
            [](const auto &a, const auto &b) { return a.first.toDouble() < b.first.toDouble(); });
    }
    return result;
}

QString realTool(const QString &name)
{
    return QStandardPaths::findExecutable(name);
}

bool makeVideo(const QString &path, int seconds, QSize size)
{
    const QString source = QStringLiteral("testsrc=duration=%1:size=%2x%3:rate=5")
                               .arg(seconds)
                               .arg(size.width())
                               .arg(size.height());
    return runProgram(realTool(QStringLiteral("ffmpeg")),
                      {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"),
                       QStringLiteral("lavfi"), QStringLiteral("-i"), source,
                       QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), QStringLiteral("-y"),
                       path})
               .has_value() &&
           QFile::exists(path);
}

std::optional<QByteArray> runProgram(const QString &program, const QStringList &arguments,
                                     int timeoutMs)
{
    QProcess process;
    process.start(program, arguments);
    if (!waitForProcess(process, timeoutMs) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0)
        return std::nullopt;
    return process.readAllStandardOutput();
}

QByteArray mediainfoReport(const QString &path)
{
    return runProgram(realTool(QStringLiteral("mediainfo")), {path}).value_or(QByteArray());
}

QByteArray publishedReport(const QString &path)
{
    return mediainfoReport(path).replace(": " + path.toUtf8() + '\n',
                                         ": " + QFileInfo(path).fileName().toUtf8() + '\n');
}

namespace {

// The one frame the real ffmpeg gives for those input options, as opisgen's grabs ask for it.
QImage ffmpegFrame(const QStringList &inputOptions)
{
    const std::optional<QByteArray> jpeg =
        runProgram(realTool(QStringLiteral("ffmpeg")),
                   inputOptions + QStringList{QStringLiteral("-f"), QStringLiteral("mjpeg"),
                                              QStringLiteral("-vframes"), QStringLiteral("1"),
                                              QStringLiteral("-y"), QStringLiteral("-an"),
                                              QStringLiteral("pipe:1")});
    return jpeg ? QImage::fromData(*jpeg) : QImage();
}

} // namespace

QImage grabFrame(const QString &seek, const QString &path)
{
    return ffmpegFrame({QStringLiteral("-ss"), seek, QStringLiteral("-i"), path});
}

QImage exactFrame(const QString &path, double seconds)
{
    return ffmpegFrame(
        {QStringLiteral("-i"), path, QStringLiteral("-ss"), QString::number(seconds)});
}

bool waitForFile(const QString &path, int timeoutMs)
{
    return QTest::qWaitFor([&path] { return QFile::exists(path); }, timeoutMs);
}

Opisgen::Opisgen(const Workspace &workspace, const QStringList &arguments,
                 const QProcessEnvironment &extra)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PATH"), workspace.toolDir());
    // No other way to a browser than the fake one, and the toolkit's own window and log
    // defaults, whatever the test's surroundings set.
    for (const char *name : {"BROWSER", "DEFAULT_BROWSER", "QT_QPA_PLATFORM", "QT_MESSAGE_PATTERN",
                             "QT_LOGGING_RULES", "XDG_CURRENT_DESKTOP"})
        environment.remove(QString::fromLatin1(name));
    environment.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
    const QString runtimeDir = workspace.path(QStringLiteral("runtime"));
    QDir().mkpath(runtimeDir);
    QFile::setPermissions(runtimeDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir);
    // Settings only from the workspace: a settings file of the machine's user must not move the
    // hosts away from the test's peer.
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), workspace.configDir());
    const QStringList extraNames = extra.keys();
    for (const QString &name : extraNames)
        environment.insert(name, extra.value(name));

    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(workspace.path(QString()));
    process.start(QStringLiteral(OPISGEN_BINARY), arguments);
}

bool Opisgen::waitForFinished(int timeoutMs)
{
    const bool finished = waitForProcess(process, timeoutMs);
    errorOutput += process.readAllStandardError();
    return finished;
}

bool Opisgen::exitedNormally() const
{
    return process.state() == QProcess::NotRunning && process.exitStatus() == QProcess::NormalExit;
}

QStringList Opisgen::stderrLines() const
{
    return QString::fromUtf8(errorOutput).split(QLatin1Char('\n'));
}

QProcessEnvironment frozenClock(const QString &utcTime)
{
    QProcessEnvironment environment;
    const QStringList libraryDirs = QDir(QStringLiteral("/usr/lib")).entryList(QDir::Dirs);
    for (const QString &dir : libraryDirs) {
        const QString library = QStringLiteral("/usr/lib/%1/faketime/libfaketime.so.1").arg(dir);
        if (QFile::exists(library))
            environment.insert(QStringLiteral("LD_PRELOAD"), library);
    }
    environment.insert(QStringLiteral("FAKETIME"), utcTime);
    // Only the wall clock stands still: timers and time limits run on the monotonic one.
    environment.insert(QStringLiteral("FAKETIME_DONT_FAKE_MONOTONIC"), QStringLiteral("1"));
    environment.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
    return environment;
}

namespace {

QString exactTitlePattern(const QString &title)
{
    QString pattern;
    for (const QChar c : title) {
        if (QStringLiteral("\\.^$|?*+()[]{}").contains(c))
            pattern += QLatin1Char('\\');
        pattern += c;
    }
    return QLatin1Char('^') + pattern + QLatin1Char('$');
}

} // namespace

QString waitForWindow(const QString &title, int timeoutMs)
{
    const std::optional<QByteArray> found = runProgram(
        QStringLiteral("xdotool"),
        {QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
         QStringLiteral("--name"), exactTitlePattern(title)},
        timeoutMs);
    if (!found)
        return {};
    return QString::fromLatin1(found->split('\n').value(0)).trimmed();
}

QString waitForNextWindow(const QString &title, const QString &previousId, int timeoutMs)
{
    QString next;
    // Without --sync a search that finds nothing ends at once, so that the earlier box, still
    // visible for a moment, is looked past rather than waited on.
    static_cast<void>(QTest::qWaitFor(
        [&] {
            const QByteArray found =
                runProgram(QStringLiteral("xdotool"),
                           {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                            QStringLiteral("--name"), exactTitlePattern(title)})
                    .value_or(QByteArray());
            for (const QByteArray &id : found.split('\n')) {
                if (!id.trimmed().isEmpty() && QString::fromLatin1(id.trimmed()) != previousId)
                    next = QString::fromLatin1(id.trimmed());
            }
            return !next.isEmpty();
        },
        timeoutMs));
    return next;
}

bool pressKeys(const QString &windowId, const QStringList &keys)
{
    // Without a window manager nothing gives a window the keyboard focus: give it explicitly.
    return runProgram(QStringLiteral("xdotool"),
                      QStringList{QStringLiteral("windowfocus"), QStringLiteral("--sync"), windowId,
                                  QStringLiteral("key"), QStringLiteral("--clearmodifiers")} +
                          keys)
        .has_value();
}

namespace {

// Clicks into a message box's text, right of the warning icon.
bool clickIntoBoxText(const QString &windowId)
{
    return runProgram(QStringLiteral("xdotool"),
                      {QStringLiteral("mousemove"), QStringLiteral("--window"), windowId,
                       QStringLiteral("70"), QStringLiteral("20"), QStringLiteral("click"),
                       QStringLiteral("1")})
        .has_value();
}

// Drags the mouse from the box's text label, left of its first letter, to far below and right of
// its end: the selection runs from the start of the text to its end.
bool dragOverBoxText(const QString &windowId)
{
    const QString x = QStringLiteral("xdotool");
    return runProgram(x, {QStringLiteral("mousemove"), QStringLiteral("--window"), windowId,
                          QStringLiteral("63"), QStringLiteral("15"), QStringLiteral("mousedown"),
                          QStringLiteral("1")})
               .has_value() &&
           runProgram(x, {QStringLiteral("mousemove"), QStringLiteral("--window"), windowId,
                          QStringLiteral("200"), QStringLiteral("20"), QStringLiteral("mousemove"),
                          QStringLiteral("--window"), windowId, QStringLiteral("2000"),
                          QStringLiteral("2000"), QStringLiteral("mouseup"), QStringLiteral("1")})
               .has_value();
}

// The clipboard's text once the steps have copied something, empty when they did not.
template <typename Steps> QString copiedText(Steps steps)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    const QString placeholder = QStringLiteral("(nothing copied yet)");
    clipboard->setText(placeholder);
    if (!steps())
        return {};
    static_cast<void>(
        QTest::qWaitFor([&] { return clipboard->text() != placeholder; }, windowTimeoutMs));
    const QString text = clipboard->text();
    return text == placeholder ? QString() : text;
}

} // namespace

QString messageBoxText(const QString &windowId)
{
    // The click gives the text the focus, and then it selects and copies all of itself.
    return copiedText([&] {
        return clickIntoBoxText(windowId) &&
               pressKeys(windowId, {QStringLiteral("ctrl+a"), QStringLiteral("ctrl+c")});
    });
}

QString copiedBoxText(const QString &windowId, Selection selection)
{
    // Without a selection the box's own Ctrl+C would copy a framed report of the whole box.
    if (selection == Selection::Mouse)
        return copiedText([&] {
            return dragOverBoxText(windowId) && pressKeys(windowId, {QStringLiteral("ctrl+c")});
        });
    return copiedText([&] {
        return clickIntoBoxText(windowId) &&
               pressKeys(windowId, {QStringLiteral("ctrl+Home"), QStringLiteral("ctrl+shift+End"),
                                    QStringLiteral("ctrl+c")});
    });
}

BoxTexts boxTexts(const QString &windowId)
{
    // Where the informative text lies depends on how many lines the text above it takes. Each
    // label copies itself once clicked; a click between the labels leaves the focus where it was.
    // The scan starts on the text and stops above the buttons, so that it never presses one.
    const QByteArray geometry =
        runProgram(QStringLiteral("xdotool"),
                   {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), windowId})
            .value_or(QByteArray());
    static const QRegularExpression heightLine(QStringLiteral("HEIGHT=(\\d+)"));
    const int height = heightLine.match(QString::fromLatin1(geometry)).captured(1).toInt();
    QStringList texts;
    for (int y = 20; y < height - 50 && texts.size() < 2; y += 6) {
        const QString text = copiedText([&] {
            return runProgram(QStringLiteral("xdotool"),
                              {QStringLiteral("mousemove"), QStringLiteral("--window"), windowId,
                               QStringLiteral("70"), QString::number(y), QStringLiteral("click"),
                               QStringLiteral("1")})
                       .has_value() &&
                   pressKeys(windowId, {QStringLiteral("ctrl+a"), QStringLiteral("ctrl+c")});
        });
        if (text.isEmpty())
            break;
        if (texts.isEmpty() || texts.constLast() != text)
            texts.append(text);
    }
    return {texts.value(0), texts.value(1)};
}

QByteArray descriptionBody(const QStringList &reports, const QStringList &sheetLinks,
                           const QString &fileName, const QStringList &screenshotLinks,
                           const QByteArray &id)
{
    QString sc;
    for (const QString &link : screenshotLinks)
        sc += link + QLatin1Char(';');
    return "mi=" + QUrl::toPercentEncoding(reports.join(QStringLiteral("{splitter}"))) +
           "&th=" + QUrl::toPercentEncoding(sheetLinks.join(QLatin1Char(';'))) +
           "&fn=" + QUrl::toPercentEncoding(fileName) + "&sc=" + QUrl::toPercentEncoding(sc) +
           "&id=" + id;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray md5Hex(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
}

double imageDifference(const QImage &a, const QImage &b)
{
    if (a.size() != b.size() || a.isNull())
        return 255;
    const QImage first = a.convertToFormat(QImage::Format_RGB32);
    const QImage second = b.convertToFormat(QImage::Format_RGB32);
    qint64 sum = 0;
    for (int y = 0; y < first.height(); ++y) {
        for (int x = 0; x < first.width(); ++x) {
            const QRgb p = first.pixel(x, y);
            const QRgb q = second.pixel(x, y);
            sum +=
                qAbs(qRed(p) - qRed(q)) + qAbs(qGreen(p) - qGreen(q)) + qAbs(qBlue(p) - qBlue(q));
        }
    }
    return double(sum) / (3.0 * first.width() * first.height());
}

} // namespace e2e
