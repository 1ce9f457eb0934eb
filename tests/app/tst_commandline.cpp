// SPDX-License-Identifier: MIT
#include "app/commandline.h"
#include "app/run.h"

#include <QRegularExpression>
#include <QTest>

using namespace Qt::StringLiterals;

// Which command lines are answered with a text instead of a run.
class CommandLineTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void answer_data();
    void answer();
    void usageTellsFilesSettingsAndExitCodes();
    void fileDialogFilterKeepsItsTextFirst();
    void fileDialogOffersCommonVideoNames_data();
    void fileDialogOffersCommonVideoNames();
};

void CommandLineTest::answer_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("existingFiles");
    QTest::addColumn<QString>("expected"); // "usage", "version" or "run"

    QTest::newRow("--help") << QStringList{u"--help"_s} << QStringList{} << u"usage"_s;
    QTest::newRow("-h") << QStringList{u"-h"_s} << QStringList{} << u"usage"_s;
    QTest::newRow("--version") << QStringList{u"--version"_s} << QStringList{} << u"version"_s;
    QTest::newRow("a file named --help")
        << QStringList{u"--help"_s} << QStringList{u"--help"_s} << u"run"_s;
    QTest::newRow("a file named --version")
        << QStringList{u"--version"_s} << QStringList{u"--version"_s} << u"run"_s;
    QTest::newRow("with a video") << QStringList{u"--help"_s, u"film.mkv"_s}
                                  << QStringList{u"film.mkv"_s} << u"run"_s;
    QTest::newRow("twice") << QStringList{u"--version"_s, u"--version"_s} << QStringList{}
                           << u"run"_s;
    QTest::newRow("other option") << QStringList{u"--verbose"_s} << QStringList{} << u"run"_s;
    QTest::newRow("-help") << QStringList{u"-help"_s} << QStringList{} << u"run"_s;
    QTest::newRow("-v") << QStringList{u"-v"_s} << QStringList{} << u"run"_s;
    QTest::newRow("option in a path") << QStringList{u"./--help"_s} << QStringList{} << u"run"_s;
    QTest::newRow("no arguments") << QStringList{} << QStringList{} << u"run"_s;
}

void CommandLineTest::answer()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, existingFiles);
    QFETCH(QString, expected);

    const std::optional<QString> answer = commandLineAnswer(
        arguments, [&](const QString &path) { return existingFiles.contains(path); });

    if (expected == u"run")
        QVERIFY(!answer);
    else
        QCOMPARE(answer.value_or(QString()), expected == u"usage" ? usageText() : versionText());
}

void CommandLineTest::usageTellsFilesSettingsAndExitCodes()
{
    const QString usage = usageText();
    QVERIFY(usage.startsWith(u"Usage: opisgen [VIDEO]...\n"_s));
    for (const QString &part :
         {u"~/.config/opisgen/opisgen.conf"_s, u"/etc/xdg/opisgen/opisgen.conf"_s,
          u"imageHost=HOST[:PORT]"_s, u"descriptionHost=HOST[:PORT]"_s, u"  0  "_s, u"  1  "_s,
          u"  2  "_s, u"  3  "_s})
        QVERIFY2(usage.contains(part), qPrintable(part));
    QVERIFY(usage.endsWith(u'\n'));
    // One line, name and version, as the release notes and the package number their releases.
    static const QRegularExpression versionLine(u"^opisgen [0-9]+\\.[0-9]+\\.[0-9]+\n$"_s);
    QVERIFY2(versionLine.match(versionText()).hasMatch(), qPrintable(versionText()));
}

void CommandLineTest::fileDialogFilterKeepsItsTextFirst()
{
    const QString filter = fileDialogFilter();
    QVERIFY2(filter.startsWith(u"Filmy (*.avi *.wmv *.mkv *.mp4 *.mpg *.mov *.rmvb *.webm *.flv "
                               "*.asf *.m4v *.3gp *.mpeg *.rmv *.rm *.ogg "_s),
             qPrintable(filter));
    QVERIFY2(filter.endsWith(u");;Wszystkie pliki (*)"_s), qPrintable(filter));
    QCOMPARE(filter.count(u";;"_s), 1);
}

void CommandLineTest::fileDialogOffersCommonVideoNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("offered");

    for (const char *name :
         {"film.mkv", "00001.m2ts", "00001.MTS", "nagranie.ts", "VTS_01_1.VOB", "klip.ogv",
          "stary.divx", "3d.mk3d", "IMG_0042.MOV", "MVI_0001.MP4", "DSCF0001.AVI"})
        QTest::newRow(name) << QString::fromLatin1(name) << true;
    QTest::newRow("notatki.txt") << u"notatki.txt"_s << false;
    QTest::newRow("film.mkv.part") << u"film.mkv.part"_s << false;
}

// As a dialog that matches names case by case would see them.
void CommandLineTest::fileDialogOffersCommonVideoNames()
{
    QFETCH(QString, name);
    QFETCH(bool, offered);
    bool matched = false;
    for (const QString &pattern : videoFilePatterns()) {
        const QRegularExpression glob(QRegularExpression::wildcardToRegularExpression(pattern));
        matched = matched || glob.match(name).hasMatch();
    }
    QCOMPARE(matched, offered);
}

QTEST_GUILESS_MAIN(CommandLineTest)
#include "tst_commandline.moc"
