// SPDX-License-Identifier: MIT
#include "commandline.h"

#include <QFile>
#include <QFileInfo>

// Answers, before any window is needed, whether the program should only print a text: the usage,
// the version, or the complaint that no display is set. The argc/argv overload decodes the raw
// arguments and hands them to the list overload together with a real file lookup; the list
// overload touches the file system only through that function. An empty optional means there is
// nothing to print.
std::optional<QString> commandLineAnswer(const QStringList &arguments,
                                         const std::function<bool(const QString &)> &fileExists)
{
    // A video may well be named like an option; only an absent file makes the word an option.
    if (arguments.size() != 1 || fileExists(arguments.first()))
        return std::nullopt;
    // Exactly one argument is left here, so first() is valid; the size test above also keeps the
    // lookup from running on an empty list.
    const QString &argument = arguments.first();
    if (argument == u"--help" || argument == u"-h")
        return usageText();
    if (argument == u"--version")
        return versionText();
    // A mistyped option such as "--hlep" ends here too, and so counts as a path.
    return std::nullopt;
}

std::optional<QString> commandLineAnswer(int argc, char *argv[])
{
    // Read before the application exists, as help and version must work without a display.
    QStringList arguments;
    // Starts at 1 to pass over the program path; without further arguments the list stays empty
    // and nothing is answered.
    for (int i = 1; i < argc; ++i)
        arguments.append(QFile::decodeName(argv[i]));
    return commandLineAnswer(arguments,
                             [](const QString &path) { return QFileInfo::exists(path); });
}

std::optional<QString> missingDisplayText(const std::function<QString(const char *)> &variable)
{
    // One non-empty variable is enough to give no message; a variable set to an empty string
    // counts as unset.
    for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        if (!variable(name).isEmpty())
            return std::nullopt;
    }
    return QStringLiteral("opisgen: could not connect to a display: neither DISPLAY nor "
                          "WAYLAND_DISPLAY is set\n");
}

QString usageText()
{
    // The OPISGEN_ macros must expand to string literals, as they are joined with their neighbours
    // at compile time.
    return QStringLiteral(
        "Usage: opisgen [VIDEO]...\n"
        "\n"
        "Prepares the description page of the given video files: for each a mediainfo report\n"
        "and a contact sheet of nine frames, then three screenshots, uploaded to the image host\n"
        "and posted to the description service; the browser then opens the page. Started\n"
        "without arguments, it asks for the videos in a file dialog.\n"
        "\n"
        "Every argument is a video file. --help, -h and --version are options only when given\n"
        "alone and no file of that name exists.\n"
        "\n"
        "Settings, read from ~/.config/opisgen/opisgen.conf, then /etc/xdg/opisgen/opisgen.conf:\n"
        "  imageHost=HOST[:PORT]        the image host (built-in: " OPISGEN_IMAGE_HOST ")\n"
        "  descriptionHost=HOST[:PORT]  the description service "
        "(built-in: " OPISGEN_DESCRIPTION_HOST ")\n"
        "  toolTimeLimitSeconds=N       the time a tool may take on one file (1..3600, "
        "default 30)\n"
        "  networkStallSeconds=N        the time an upload may go without moving a byte "
        "(1..3600, default 60)\n"
        "\n"
        "Exit codes:\n"
        "  0  everything was delivered\n"
        "  1  cancelled, also in the file dialog\n"
        "  2  a tool could not run, the settings are invalid, a host cannot be reached or no\n"
        "     file could be processed\n"
        "  3  something was not delivered as asked\n");
}

QString versionText()
{
    return QStringLiteral("opisgen " OPISGEN_VERSION "\n");
}
