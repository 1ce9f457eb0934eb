// SPDX-License-Identifier: MIT
#include "app/commandline.h"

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
    QCOMPARE(versionText(), u"opisgen " OPISGEN_VERSION "\n"_s);
}

QTEST_GUILESS_MAIN(CommandLineTest)
#include "tst_commandline.moc"
