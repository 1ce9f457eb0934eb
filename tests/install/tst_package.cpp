// SPDX-License-Identifier: MIT
#include "app/run.h"
#include "support/standintool.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QMimeDatabase>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

// What a finished program left behind. An exit code of -1 with both outputs empty means that it
// did not start, crashed or ran out of time, so a comparison with 0 fails in those cases too.
struct Outcome
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs a program to its end and collects its exit code and both output streams. It reports no
// error of its own: callers check exitCode, and most of them show err when it is not 0.
Outcome runTool(const QString &program, const QStringList &arguments,
                const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    Outcome outcome;
    // The limit is ten minutes, as the package build goes through here too. On the early return
    // the destructor of QProcess kills a program that is still running.
    if (!process.waitForFinished(600000) || process.exitStatus() != QProcess::NormalExit)
        return outcome;
    outcome.exitCode = process.exitCode();
    outcome.out = process.readAllStandardOutput();
    outcome.err = process.readAllStandardError();
    return outcome;
}

// The patterns of the file dialog's filter, which the desktop entry's types must cover.
const QStringList dialogPatterns = videoFilePatterns();

} // namespace

// Builds the package from this build tree, unpacks it into a scratch root and checks it as the
// desktop and the package manager would see it.
class PackageTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Has to succeed before anything else is checked, since it sets root, package and entryPath.
    // When it fails, Qt Test runs none of the tests.
    void initTestCase();
    void packageHoldsExactlyTheInstallLayout();
    void programsAreExecutable_data();
    void programsAreExecutable();
    void dependsOnMediaToolsAndComputedLibraries_data();
    void dependsOnMediaToolsAndComputedLibraries();
    void desktopEntryValidates();
    void pngIconIs256Pixels();
    void mimeTypesCoverTheDialogFilter_data();
    void mimeTypesCoverTheDialogFilter();
    void mimeTypesAreKnownAndOnlyThoseOfTheFilter();
    void launcherHandsOverLocalPathsUnchanged_data();
    void launcherHandsOverLocalPathsUnchanged();
    void userUnitStartsThePackagedServer();
    void programsPrintTheProjectVersion_data();
    void programsPrintTheProjectVersion();
    void metainfoValidatesAndNamesWhatThePackageHolds();
    void copyrightIsMadeFromTheLicence();

private:
    // Maps an absolute path of the package into the unpacked tree: "/usr/bin/opisgen" becomes
    // "usr/bin/opisgen" below root. The leading slash must go, because QDir::filePath() returns an
    // absolute path unchanged, and the test would then look at the machine's own files.
    QString rooted(const QString &path) const { return root.filePath(path.mid(1)); }
    QStringList entryMimeTypes() const;

    // Holds the built package and the unpacked tree, and removes both when the test object is
    // destroyed.
    QTemporaryDir scratch;
    // Points at the current folder until initTestCase() sets it, so rooted() is of use only after
    // that.
    QDir root;
    QString package;
    QString entryPath;
};

void PackageTest::initTestCase()
{
    QVERIFY(scratch.isValid());
    // The output goes to a new folder in scratch instead of the build tree, so a package from an
    // earlier build cannot be picked up by the count of one below.
    const Outcome built =
        runTool(u"cpack"_s, {u"-G"_s, u"DEB"_s, u"--config"_s,
                             QStringLiteral(OPISGEN_BUILD_DIR "/CPackConfig.cmake"), u"-B"_s,
                             scratch.filePath(u"out"_s)});
    QVERIFY2(built.exitCode == 0, built.out + built.err);

    const QStringList debs = QDir(scratch.filePath(u"out"_s)).entryList({u"*.deb"_s});
    QCOMPARE(debs.size(), 1);
    package = scratch.filePath(u"out/"_s + debs.first());

    root.setPath(scratch.filePath(u"root"_s));
    // With -x the files are only unpacked: no maintainer script runs and nothing is registered
    // with the package manager, so no root rights are needed.
    const Outcome extracted = runTool(u"dpkg-deb"_s, {u"-x"_s, package, root.path()});
    QVERIFY2(extracted.exitCode == 0, extracted.err);
    entryPath = rooted(u"/usr/share/applications/opisgen.desktop"_s);
}

// Compares the complete list of files, so a file too many fails just as a missing one does.
// Folders are not listed, which means that an empty one would go unnoticed.
void PackageTest::packageHoldsExactlyTheInstallLayout()
{
    QStringList files;
    QDirIterator it(root.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << u"/"_s + root.relativeFilePath(it.next());
    // The iterator promises no order, so the list is sorted before it is compared.
    files.sort();

    // Must be kept in the order that sort() gives. By character code '-' comes before '.', so the
    // two opisgen-server-prune units stand ahead of opisgen-server.service.
    const QStringList expected = {
        u"/usr/bin/opisgen"_s,
        u"/usr/bin/opisgen-server"_s,
        u"/usr/lib/systemd/user/opisgen-server-prune.service"_s,
        u"/usr/lib/systemd/user/opisgen-server-prune.timer"_s,
        u"/usr/lib/systemd/user/opisgen-server.service"_s,
        u"/usr/share/applications/opisgen.desktop"_s,
        u"/usr/share/doc/opisgen/copyright"_s,
        u"/usr/share/icons/hicolor/256x256/apps/opisgen.png"_s,
        u"/usr/share/icons/hicolor/scalable/apps/opisgen.svg"_s,
        u"/usr/share/metainfo/io.github.opisgen.opisgen.metainfo.xml"_s,
    };
    QCOMPARE(files, expected);
}

void PackageTest::programsAreExecutable_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("tool") << u"/usr/bin/opisgen"_s;
    QTest::newRow("server") << u"/usr/bin/opisgen-server"_s;
}

void PackageTest::programsAreExecutable()
{
    QFETCH(QString, path);
    const QFileInfo program(rooted(path));
    QVERIFY(program.isExecutable());
    // isExecutable() asks only about the user who runs the test. Installed files belong to root,
    // so ordinary users depend on the execute bit for others.
    QVERIFY(program.permissions() & QFileDevice::ExeOther);
}

void PackageTest::dependsOnMediaToolsAndComputedLibraries_data()
{
    QTest::addColumn<QString>("dependency");
    QTest::newRow("ffmpeg") << u"ffmpeg"_s;
    QTest::newRow("mediainfo") << u"mediainfo"_s;
    QTest::newRow("Qt's translations") << u"qt6-translations-l10n"_s;
    QTest::newRow("C library") << u"libc6"_s;
    QTest::newRow("Qt widgets") << u"libqt6widgets6"_s;
    QTest::newRow("Qt network") << u"libqt6network6"_s;
}

// Reads the Depends field of the built package and looks for one package name in it, whatever
// version it asks for.
void PackageTest::dependsOnMediaToolsAndComputedLibraries()
{
    QFETCH(QString, dependency);
    const Outcome field = runTool(u"dpkg-deb"_s, {u"-f"_s, package, u"Depends"_s});
    QCOMPARE(field.exitCode, 0);

    QStringList names;
    // Commas separate the dependencies and bars the alternatives, and a version stands in
    // brackets. "foo (>= 1), bar | baz" gives foo, bar and baz. Names are compared whole, so
    // libc6-dev would not count as libc6.
    for (const QString &item : QString::fromUtf8(field.out).split(u',')) {
        for (const QString &alternative : item.split(u'|'))
            names << alternative.section(u'(', 0, 0).trimmed();
    }
    QVERIFY2(names.contains(dependency), field.out);
}

void PackageTest::desktopEntryValidates()
{
    const Outcome validated = runTool(u"desktop-file-validate"_s, {entryPath});
    QCOMPARE(validated.exitCode, 0);
    // It also passes with hints and warnings printed; we want none of those either.
    QCOMPARE(validated.out + validated.err, QByteArray());
}

void PackageTest::pngIconIs256Pixels()
{
    const QImage icon(rooted(u"/usr/share/icons/hicolor/256x256/apps/opisgen.png"_s));
    // A missing or unreadable icon gives a null image with size 0 x 0, so it fails here as well.
    QCOMPARE(icon.size(), QSize(256, 256));
    QVERIFY(icon.hasAlphaChannel());
}

// Returns the types of the first MimeType line of the desktop entry. The list is empty when the
// file cannot be opened or has no such line. The line may end with a semicolon: "a/b;c/d;" gives
// two types, because empty parts are dropped.
QStringList PackageTest::entryMimeTypes() const
{
    QFile entry(entryPath);
    if (!entry.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    const QString text = QString::fromUtf8(entry.readAll());
    const QRegularExpression key(u"^MimeType=(.*)$"_s, QRegularExpression::MultilineOption);
    return key.match(text).captured(1).split(u';', Qt::SkipEmptyParts);
}

void PackageTest::mimeTypesCoverTheDialogFilter_data()
{
    QTest::addColumn<QString>("pattern");
    for (const QString &pattern : dialogPatterns)
        QTest::newRow(qPrintable(pattern)) << pattern;
}

// One direction of the comparison: a file that the dialog offers must also be one that the desktop
// would open with the program. The test after this one checks the other direction.
void PackageTest::mimeTypesCoverTheDialogFilter()
{
    QFETCH(QString, pattern);
    const QMimeDatabase database;
    // Goes by the name alone, so no such file has to exist. One name can match several types.
    const QList<QMimeType> known =
        database.mimeTypesForFileName(u"film"_s + pattern.mid(1)); // "*.avi" -> "film.avi"
    // What is known depends on the MIME database of the machine, so an unknown pattern is skipped
    // and not counted as a failure.
    if (known.isEmpty())
        QSKIP("The MIME database knows no type for this pattern");

    const QStringList listed = entryMimeTypes();
    // One match is enough. inherits() is true for the type itself and for its parents, so an entry
    // that lists a parent type covers the more special ones too.
    const bool covered = std::any_of(known.begin(), known.end(), [&](const QMimeType &type) {
        return std::any_of(listed.begin(), listed.end(),
                           [&](const QString &name) { return type.inherits(name); });
    });
    QVERIFY2(covered, qPrintable(pattern + u" is not covered by "_s + listed.join(u';')));
}

void PackageTest::mimeTypesAreKnownAndOnlyThoseOfTheFilter()
{
    const QMimeDatabase database;
    const QStringList listed = entryMimeTypes();
    // Without this check an unreadable entry would give an empty list, and the loop below would
    // pass without testing anything.
    QVERIFY(!listed.isEmpty());
    for (const QString &name : listed) {
        const QMimeType type = database.mimeTypeForName(name);
        // mimeTypeForName() resolves an alias to the type it stands for, whose name then differs.
        // Comparing the names therefore makes the entry use the main name of each type.
        QVERIFY2(type.isValid() && type.name() == name, qPrintable(name));
        const QStringList globs = type.globPatterns();
        // One shared pattern is enough: a type may have further patterns that the filter does not
        // offer.
        const bool fromFilter = std::any_of(globs.begin(), globs.end(), [](const QString &glob) {
            return dialogPatterns.contains(glob);
        });
        QVERIFY2(fromFilter, qPrintable(name + u" has none of the filter's patterns"_s));
    }
}

void PackageTest::launcherHandsOverLocalPathsUnchanged_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::newRow("plain") << QStringList{u"film.mkv"_s};
    QTest::newRow("spaces") << QStringList{u"moj  film z wakacji .mp4"_s};
    QTest::newRow("Polish letters") << QStringList{u"Zażółć gęślą jaźń ŹRÓDŁO.avi"_s};
    // Quotes, a variable, backticks, a backslash and field codes such as %F all have to arrive as
    // plain characters of the name.
    QTest::newRow("shell characters") << QStringList{u"a'b\"c $HOME `x` \\ ; & %F %f.mkv"_s};
    QTest::newRow("several files from a file manager") << QStringList{
        u"katalog ze spacjami/Łódź nocą.webm"_s, u"druga część.mov"_s, u"trzeci.mpg"_s};
}

// The GLib launcher of file managers expands %F by the desktop entry rules; a stand-in opisgen
// first on PATH records the arguments it is given.
void PackageTest::launcherHandsOverLocalPathsUnchanged()
{
    QFETCH(QStringList, names);
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QDir dir(work.path());
    QVERIFY(dir.mkpath(u"bin"_s));

    QStringList paths;
    for (const QString &name : names) {
        const QString path = dir.filePath(u"videos/"_s + name);
        // A name may contain a folder of its own, as in the row with several files, so the parent
        // of each file is created first.
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QFile video(path);
        QVERIFY(video.open(QIODevice::WriteOnly));
        paths << path;
    }

    const QString argvFile = dir.filePath(u"argv"_s);
    // The script ends each argument with a NUL byte, the one character that a path cannot contain,
    // so spaces and quotes cannot blur where one ends. It writes to a ".part" file and renames it,
    // so that the wait below never sees a half-written list.
    QVERIFY(writeStandInTool(dir.filePath(u"bin/opisgen"_s),
                             u"printf '%s\\0' \"$@\" > %1 && mv %1 %2\n"_s.arg(
                                 shellQuoted(argvFile + u".part"_s), shellQuoted(argvFile))));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"PATH"_s, dir.filePath(u"bin"_s) + u':' + environment.value(u"PATH"_s));
    environment.remove(u"DBUS_SESSION_BUS_ADDRESS"_s);
    const Outcome launched =
        runTool(u"gio"_s, QStringList{u"launch"_s, entryPath} + paths, environment);
    QVERIFY2(launched.exitCode == 0, launched.err);

    // The launcher does not wait for the program it starts, so its exit code of 0 does not mean
    // that the arguments have been recorded. The test polls for up to a minute.
    QVERIFY(QTest::qWaitFor([&] { return QFile::exists(argvFile); }, 60000));
    QFile recorded(argvFile);
    QVERIFY(recorded.open(QIODevice::ReadOnly));
    QStringList arguments;
    // Two arguments are stored as "a", NUL, "b", NUL, which splits into "a", "b" and an empty last
    // part. That part is taken off before the comparison.
    for (const QByteArray &argument : recorded.readAll().split('\0'))
        arguments << QFile::decodeName(argument);
    QCOMPARE(arguments.takeLast(), QString()); // after the last terminator
    QCOMPARE(arguments, paths);
}

// Checks the text of the systemd units without starting them: which program they run, with which
// options, and what they hook into.
void PackageTest::userUnitStartsThePackagedServer()
{
    QFile unit(rooted(u"/usr/lib/systemd/user/opisgen-server.service"_s));
    QVERIFY(unit.open(QIODevice::ReadOnly | QIODevice::Text));
    const QString text = QString::fromUtf8(unit.readAll());

    const QRegularExpression execStart(u"^ExecStart=(.*)$"_s, QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = execStart.match(text);
    QVERIFY(match.hasMatch());
    // The service runs with its defaults: the program alone, no options.
    QCOMPARE(match.captured(1), u"/usr/bin/opisgen-server"_s);
    // The path in the unit is looked up in the unpacked tree, so the unit and the program must
    // agree within the same package.
    QVERIFY(QFileInfo(rooted(match.captured(1))).isExecutable());
    // The line breaks on both sides make this match a whole line, not the beginning of a longer
    // value.
    QVERIFY(text.contains(u"\nWantedBy=default.target\n"_s));

    // Its daily prune runs the same program over the same default data folder.
    QFile prune(rooted(u"/usr/lib/systemd/user/opisgen-server-prune.service"_s));
    QVERIFY(prune.open(QIODevice::ReadOnly | QIODevice::Text));
    const QString pruneText = QString::fromUtf8(prune.readAll());
    QVERIFY(pruneText.contains(u"\nExecStart=/usr/bin/opisgen-server --prune\n"_s));
    QFile timer(rooted(u"/usr/lib/systemd/user/opisgen-server-prune.timer"_s));
    QVERIFY(timer.open(QIODevice::ReadOnly | QIODevice::Text));
    const QString timerText = QString::fromUtf8(timer.readAll());
    QVERIFY(timerText.contains(u"\nOnCalendar=daily\n"_s));
    QVERIFY(timerText.contains(u"\nWantedBy=timers.target\n"_s));
}

void PackageTest::programsPrintTheProjectVersion_data()
{
    QTest::addColumn<QString>("program");
    QTest::newRow("tool") << u"opisgen"_s;
    QTest::newRow("server") << u"opisgen-server"_s;
}

void PackageTest::programsPrintTheProjectVersion()
{
    QFETCH(QString, program);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Nothing else is asked of the programs: the version needs no display.
    environment.remove(u"DISPLAY"_s);
    // A platform set for the test run, such as offscreen, would hide a program that needs a
    // display just to print its version.
    environment.remove(u"QT_QPA_PLATFORM"_s);

    const Outcome printed =
        runTool(rooted(u"/usr/bin/"_s + program), {u"--version"_s}, environment);

    QCOMPARE(printed.exitCode, 0);
    // The whole output is compared, the name, a space, the version and a line break, so any other
    // line on standard output fails the test.
    QCOMPARE(QString::fromUtf8(printed.out), program + u" " OPISGEN_VERSION "\n"_s);
    // The package has to carry the same version as the programs inside it. dpkg-deb ends the field
    // with a line break, which trimmed() removes.
    const Outcome field = runTool(u"dpkg-deb"_s, {u"-f"_s, package, u"Version"_s});
    QCOMPARE(field.out.trimmed(), QByteArray(OPISGEN_VERSION));
}

// Validates the metainfo with appstreamcli, then reads it again to compare its names and versions
// with the files of the package.
void PackageTest::metainfoValidatesAndNamesWhatThePackageHolds()
{
    const QString path = rooted(u"/usr/share/metainfo/io.github.opisgen.opisgen.metainfo.xml"_s);
    // With --no-net the result does not depend on whether the addresses in the file can be
    // reached.
    const Outcome validated = runTool(u"appstreamcli"_s, {u"validate"_s, u"--no-net"_s, path});
    QVERIFY2(validated.exitCode == 0, validated.out + validated.err);

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&file);
    QString id;
    QString launchable;
    QStringList binaries;
    // Compared as a whole list at the end, so a new project version needs its entry in the
    // metainfo and the version before it added to the expected list.
    QStringList releases;
    while (!xml.atEnd()) {
        // Elements are matched by name at any depth. readElementText() reads on to the closing tag
        // and reports an error if it meets a child element. For a release only the attribute is
        // read, so the loop still visits what is inside it.
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == u"id")
            id = xml.readElementText();
        else if (xml.name() == u"launchable")
            launchable = xml.readElementText();
        else if (xml.name() == u"binary")
            binaries << xml.readElementText();
        else if (xml.name() == u"release")
            releases << xml.attributes().value(u"version"_s).toString();
    }
    // atEnd() is also true after a parse error, so the loop may have stopped early. This tells a
    // broken file from a complete one.
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));

    // The id with ".metainfo.xml" added has to be the file's own name.
    QCOMPARE(id + u".metainfo.xml"_s, QFileInfo(path).fileName());
    QCOMPARE(launchable, u"opisgen.desktop"_s);
    QVERIFY(QFile::exists(rooted(u"/usr/share/applications/"_s + launchable)));
    QCOMPARE(binaries, (QStringList{u"opisgen"_s, u"opisgen-server"_s}));
    for (const QString &binary : binaries)
        QVERIFY2(QFileInfo(rooted(u"/usr/bin/"_s + binary)).isExecutable(), qPrintable(binary));
    // Newest first, as software centres read them.
    QCOMPARE(releases, (QStringList{QStringLiteral(OPISGEN_VERSION), u"1.0.0"_s}));
}

// Debian's machine-readable format: paragraphs apart by empty lines, continuation lines indented
// by one space, "." for an empty line of a text.
void PackageTest::copyrightIsMadeFromTheLicence()
{
    QFile copyright(rooted(u"/usr/share/doc/opisgen/copyright"_s));
    QVERIFY(copyright.open(QIODevice::ReadOnly | QIODevice::Text));
    // Splitting at empty lines keeps the licence in one piece, because its own empty lines are
    // written as " ." in this format.
    const QStringList paragraphs = QString::fromUtf8(copyright.readAll()).split(u"\n\n"_s);
    QVERIFY(paragraphs.value(0).startsWith(
        u"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"_s));

    QFile licence(QStringLiteral(OPISGEN_SOURCE_DIR "/LICENSE"));
    QVERIFY(licence.open(QIODevice::ReadOnly | QIODevice::Text));
    const QString licenceText = QString::fromUtf8(licence.readAll());
    const QRegularExpression copyrightLine(u"^Copyright \\(c\\) (.+)$"_s,
                                           QRegularExpression::MultilineOption);
    const QRegularExpressionMatch holder = copyrightLine.match(licenceText);
    QVERIFY(holder.hasMatch());

    // contains() on a list compares whole items, so the paragraph must be exactly these three
    // lines, with the holder copied from LICENSE.
    QVERIFY(paragraphs.contains(u"Files: *\nCopyright: "_s + holder.captured(1) +
                                u"\nLicense: Expat"_s));
    // The Files paragraph also has a License line but does not begin with it, so only the
    // paragraph that carries the text is found.
    const auto text = std::find_if(paragraphs.begin(), paragraphs.end(), [](const QString &p) {
        return p.startsWith(u"License: Expat\n"_s);
    });
    QVERIFY(text != paragraphs.end());
    // trimmed() removes the line break at the end of the file. Otherwise the split would give an
    // empty last line, which fails the check for a leading space. The first line is the "License:
    // Expat" heading and not part of the text.
    QStringList lines = text->trimmed().split(u'\n');
    lines.removeFirst();
    for (QString &line : lines) {
        QVERIFY2(line.startsWith(u' '), qPrintable(line));
        // Undoes the format: " ." becomes an empty line, and other lines lose exactly one space,
        // so any deeper indent stays in the comparison.
        line = line == u" ."_s ? QString() : line.mid(1);
    }
    QCOMPARE(lines.join(u'\n'), licenceText.mid(holder.capturedEnd()).trimmed());
}

// Needs no display: QImage and QMimeDatabase also work with the plain QCoreApplication that this
// macro creates.
QTEST_GUILESS_MAIN(PackageTest)
#include "tst_package.moc"
