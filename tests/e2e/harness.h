// SPDX-License-Identifier: MIT
#pragma once

#include "support/uploadform.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <optional>

// What the end-to-end tests share: a scratch folder whose tool folder is the only PATH opisgen
// sees, videos made by the real ffmpeg, the opisgen process itself, the window driving through
// xdotool and a reading of the requests that opisgen sends.
namespace e2e {

// Generous limits: the machine is small and shared, and every wait ends early on what it waits
// for.
inline constexpr int windowTimeoutMs = 60000;
inline constexpr int runTimeoutMs = 180000;

// A free loopback port of this test process, where its peer plays both web services. Every
// workspace's settings file points opisgen there, so that the tests run side by side.
quint16 servicePort();
// "http://127.0.0.1:" + servicePort().
QString descriptionServiceBase();
// The port the build points both web services at, for the test of the built-in hosts alone.
quint16 builtInServicePort();
// A settings file of the whole machine, which opisgen reads for any key that its user's leaves
// unset; empty when there is none.
QString machineSettingsFile();

class Workspace
{
public:
    Workspace();

    bool isValid() const { return dir.isValid(); }
    QString path(const QString &name) const { return dir.filePath(name); }
    QString toolDir() const { return path(QStringLiteral("bin")); }
    // opisgen's XDG_CONFIG_HOME. Its settings file, "opisgen/opisgen.conf", names both hosts:
    // servicePort() on 127.0.0.1, so that no machine-wide settings file has a say.
    QString configDir() const { return path(QStringLiteral("config")); }
    QString settingsFile() const { return configDir() + QStringLiteral("/opisgen/opisgen.conf"); }

    // A tool that runs the real one by its absolute path.
    void addRealTool(const QString &name);
    // A tool made of shell lines. WORK holds the scratch folder; when a line falls through, the
    // real tool runs with the same arguments.
    void addWrappedTool(const QString &name, const QString &lines);
    // ffmpeg that appends "seek<TAB>path" to grabs.txt for every frame grab, with n the number of
    // grabs so far, then runs the lines before going on as the real ffmpeg.
    void addLoggingFfmpeg(const QString &linesBeforeGrab = {});
    // The fake browser: writes its argument to browser.txt.
    void addBrowser();

    // The frame grabs logged by the ffmpeg of addLoggingFfmpeg, as (seek, path) pairs, in file
    // and frame order.
    QList<QPair<QString, QString>> grabs() const;

private:
    QTemporaryDir dir;
};

// Where the real tool is on the test's own PATH.
QString realTool(const QString &name);

// A video of the test pattern at a low frame rate, small and quick to make.
bool makeVideo(const QString &path, int seconds, QSize size);

// The standard output of a program run to its end while the event loop keeps serving;
// nothing when it did not start, failed or took too long.
std::optional<QByteArray> runProgram(const QString &program, const QStringList &arguments,
                                     int timeoutMs = windowTimeoutMs);

// What the real tools give for a file, for comparison with what opisgen sent.
QByteArray mediainfoReport(const QString &path);
// That report as opisgen publishes it: its "Complete name" line names the file without folders.
QByteArray publishedReport(const QString &path);
// The frame a bare seek before the input gives, as opisgen grabs it.
QImage grabFrame(const QString &seek, const QString &path);
// The frame at that time, decoded from the start of the file up to it: the frame a player shows.
QImage exactFrame(const QString &path, double seconds);

// Handles events until the file exists or the time is up.
bool waitForFile(const QString &path, int timeoutMs = windowTimeoutMs);

// opisgen started with the workspace's tool folder as its only PATH.
class Opisgen
{
public:
    Opisgen(const Workspace &workspace, const QStringList &arguments,
            const QProcessEnvironment &extra = {});

    // Handles events (so that a peer in the test keeps serving) until opisgen has ended.
    bool waitForFinished(int timeoutMs = runTimeoutMs);

    bool exitedNormally() const;
    int exitCode() const { return process.exitCode(); }
    // What opisgen wrote to its standard error, line by line, once it has ended.
    QStringList stderrLines() const;

private:
    QProcess process;
    QByteArray errorOutput;
};

// The environment that fixes opisgen's clock, and so the seed of its random picks.
QProcessEnvironment frozenClock(const QString &utcTime);

// Window driving: the id of the visible window of that exact title, empty when none appeared in
// time; keys sent to it after giving it the keyboard focus.
QString waitForWindow(const QString &title, int timeoutMs = windowTimeoutMs);
bool pressKeys(const QString &windowId, const QStringList &keys);
// The id of a visible window of that exact title other than the one given, for a box that follows
// another of the same title; empty when none appeared in time.
QString waitForNextWindow(const QString &title, const QString &previousId,
                          int timeoutMs = windowTimeoutMs);
// The text of a message box, read through the clipboard; empty when it gave none.
QString messageBoxText(const QString &windowId);
// What the clipboard holds after the whole text of a message box was selected as a user would,
// with the keyboard (from its start to its end) or with the mouse (dragged over), and copied
// with Ctrl+C; empty when nothing was copied.
enum class Selection
{
    Keyboard,
    Mouse
};
QString copiedBoxText(const QString &windowId, Selection selection);
// The texts of a message box, read through the clipboard from its labels top to bottom: the text
// and the informative text below it; both empty when none could be read.
struct BoxTexts
{
    QString text;
    QString informativeText;
};
BoxTexts boxTexts(const QString &windowId);

// The description form as the service must receive it: the reports joined by "{splitter}", the
// sheet links by ";", every screenshot link followed by ";", all four percent-encoded as UTF-8,
// and the id as it is.
QByteArray descriptionBody(const QStringList &reports, const QStringList &sheetLinks,
                           const QString &fileName, const QStringList &screenshotLinks,
                           const QByteArray &id);

QByteArray readFile(const QString &path);
QByteArray md5Hex(const QByteArray &bytes);

// Mean absolute difference of the colour channels, 255 when the sizes differ.
double imageDifference(const QImage &a, const QImage &b);

} // namespace e2e
