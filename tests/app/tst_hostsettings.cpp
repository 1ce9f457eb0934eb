// SPDX-License-Identifier: MIT
#include "app/hostsettings.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

// Checks which host texts are accepted and how hosts and time limits are read from settings files.
// Data rows give the content of a user file and a machine file; SettingsFiles writes both into a
// temporary folder and hands them to the reader in order of precedence. The reader returns either
// the settings or an InvalidSetting naming the file and key at fault, so a row with an empty
// badFile expects values and any other row expects the error. The host check is also run directly,
// on bare texts and on the built-in hosts.
class HostSettingsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void hostAndPort_data();
    void hostAndPort();
    void readHosts_data();
    void readHosts();
    void builtInHostsAreValid();
    void readLimits_data();
    void readLimits();
};

void HostSettingsTest::hostAndPort_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("name") << "images.example" << true;
    QTest::newRow("name:port") << "images.example:8080" << true;
    QTest::newRow("IPv4:port") << "127.0.0.1:18765" << true;
    // Ports run from 1 to 65535. This row and the next take the two ends; the rows for port 0 and
    // port 65536 step one past each.
    QTest::newRow("lowest port") << "a:1" << true;
    QTest::newRow("highest port") << "a:65535" << true;
    QTest::newRow("bracketed IPv6") << "[::1]" << true;
    QTest::newRow("bracketed IPv6:port") << "[::1]:8765" << true;
    QTest::newRow("scheme") << "http://x" << false;
    QTest::newRow("scheme and port") << "http://x:80" << false;
    QTest::newRow("path") << "x/y" << false;
    QTest::newRow("port and path") << "x:80/up.php" << false;
    QTest::newRow("port 0") << "x:0" << false;
    QTest::newRow("port 65536") << "x:65536" << false;
    QTest::newRow("port not a number") << "x:abc" << false;
    // The port must be plain digits. Qt's integer conversion reads "+80" as 80, so a range check
    // on the converted number alone would let this through.
    QTest::newRow("port signed") << "x:+80" << false;
    QTest::newRow("empty after colon") << "x:" << false;
    QTest::newRow("no host before port") << ":80" << false;
    QTest::newRow("space inside") << "ima ges" << false;
    QTest::newRow("space before port") << "x: 80" << false;
    QTest::newRow("user") << "me@x" << false;
    QTest::newRow("query") << "x?a=1" << false;
    // An IPv6 address contains colons itself, so without brackets it could not be told where a
    // port begins: "::1" is refused while "[::1]" and "[::1]:8765" are accepted.
    QTest::newRow("bare IPv6") << "::1" << false;
    QTest::newRow("IPv4 in brackets") << "[127.0.0.1]" << false;
    QTest::newRow("unclosed bracket") << "[::1" << false;
    QTest::newRow("text after bracket") << "[::1]x" << false;
}

void HostSettingsTest::hostAndPort()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QCOMPARE(isHostAndPort(text), valid);
}

namespace {

// The file of one scope, written as a user would.
std::unique_ptr<QSettings> settingsFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    // A short write counts as a failure too, so a case cannot run on part of its content. The null
    // result is what SettingsFiles::written() looks for.
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return nullptr;
    // Closing flushes the buffered bytes. Without it the content could still sit in the file
    // object when QSettings reads the path.
    file.close();
    return std::make_unique<QSettings>(path, QSettings::IniFormat);
}

// The user's and the machine's settings files of one case, in a folder of their own.
struct SettingsFiles
{
    // Must stay the first member: the initialisers of user and machine need its path. Destruction
    // runs in reverse, so both QSettings are gone before the folder is removed.
    QTemporaryDir dir;
    std::unique_ptr<QSettings> user;
    std::unique_ptr<QSettings> machine;

    SettingsFiles(const QByteArray &userContent, const QByteArray &machineContent)
        : user(settingsFile(dir.filePath(QStringLiteral("user.conf")), userContent)),
          machine(settingsFile(dir.filePath(QStringLiteral("machine.conf")), machineContent))
    {}

    // False when the folder or either file could not be made. Check it before using inOrder(),
    // whose list would then hold null pointers.
    bool written() const { return dir.isValid() && user && machine; }
    // The user's file comes first because the readers take a key from the first file that holds
    // it. The pointers stay owned by this struct, so the list must not outlive it.
    QList<const QSettings *> inOrder() const { return {user.get(), machine.get()}; }
};

} // namespace

void HostSettingsTest::readHosts_data()
{
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("machine");
    // The hosts read, or the file ("user"/"machine") and key of the error.
    QTest::addColumn<QString>("imageHost");
    QTest::addColumn<QString>("descriptionHost");
    QTest::addColumn<QString>("badFile");
    QTest::addColumn<QString>("badKey");

    // The user file has a key, but in the group "other", so neither host is found and both
    // defaults apply.
    QTest::newRow("no files' keys: the defaults")
        << QByteArray("[other]\nx=1\n") << QByteArray() << "img.default"
        << "desc.default"
        << ""
        << "";
    QTest::newRow("user file sets both")
        << QByteArray("imageHost=127.0.0.1:9000\ndescriptionHost=desc.example\n") << QByteArray()
        << "127.0.0.1:9000"
        << "desc.example"
        << ""
        << "";
    // Precedence works key by key, not file by file: imageHost is settled by the user file, while
    // descriptionHost, absent there, still comes from the machine file.
    QTest::newRow("each key from the first file holding it")
        << QByteArray("imageHost=user.example\n")
        << QByteArray("imageHost=machine.example\ndescriptionHost=machine.example:81\n")
        << "user.example"
        << "machine.example:81"
        << ""
        << "";
    QTest::newRow("empty value counts as not set")
        << QByteArray("imageHost=\n") << QByteArray("imageHost=machine.example\n")
        << "machine.example"
        << "desc.default"
        << ""
        << "";
    // Rows that expect an error leave both host columns empty; readHosts() does not compare them
    // once badFile is set.
    QTest::newRow("scheme in the user file")
        << QByteArray("descriptionHost=http://x\n") << QByteArray() << ""
        << ""
        << "user"
        << "descriptionHost";
    QTest::newRow("bad port in the machine file")
        << QByteArray() << QByteArray("imageHost=x:65536\n") << ""
        << ""
        << "machine"
        << "imageHost";
    // "x/y" would be refused if it were used, but "x:80" settles the key first, so the machine's
    // value raises no error.
    QTest::newRow("a valid user value hides the machine's bad one")
        << QByteArray("imageHost=x:80\n") << QByteArray("imageHost=x/y\n") << "x:80"
        << "desc.default"
        << ""
        << "";
    // QSettings splits an unquoted INI value at commas, so "a,b" arrives as a string list instead
    // of one text. It has to be reported as invalid, not passed over as if the key were unset.
    QTest::newRow("a comma makes a list") << QByteArray("imageHost=a,b\n") << QByteArray() << ""
                                          << ""
                                          << "user"
                                          << "imageHost";
}

void HostSettingsTest::readHosts()
{
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, machine);
    QFETCH(QString, imageHost);
    QFETCH(QString, descriptionHost);
    QFETCH(QString, badFile);
    QFETCH(QString, badKey);
    const SettingsFiles files(user, machine);
    QVERIFY(files.written());

    // The leading :: selects the free function; inside this class a plain readHosts would name the
    // test slot.
    const std::variant<Hosts, InvalidSetting> read = ::readHosts(
        files.inOrder(), {QStringLiteral("img.default"), QStringLiteral("desc.default")});
    if (badFile.isEmpty()) {
        QVERIFY(std::holds_alternative<Hosts>(read));
        QCOMPARE(std::get<Hosts>(read).imageHost, imageHost);
        QCOMPARE(std::get<Hosts>(read).descriptionHost, descriptionHost);
        return;
    }
    QVERIFY(std::holds_alternative<InvalidSetting>(read));
    const InvalidSetting invalid = std::get<InvalidSetting>(read);
    // badFile is a bare name, so "user" becomes user.conf in this case's own folder.
    QCOMPARE(invalid.fileName, files.dir.filePath(badFile + QStringLiteral(".conf")));
    QCOMPARE(invalid.key, badKey);
    const QString message = invalidSettingMessage(invalid);
    QVERIFY(message.contains(invalid.fileName));
    QVERIFY(message.contains(badKey));
}

// A build made with a host the settings check would refuse could never be overridden sanely.
void HostSettingsTest::builtInHostsAreValid()
{
    QVERIFY(isHostAndPort(builtInHosts().imageHost));
    QVERIFY(isHostAndPort(builtInHosts().descriptionHost));
}

void HostSettingsTest::readLimits_data()
{
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("machine");
    QTest::addColumn<int>("toolTimeLimit");
    QTest::addColumn<int>("networkStall");
    QTest::addColumn<QString>("badFile");
    QTest::addColumn<QString>("badKey");
    // The 30 and 60 are the values of a default-constructed Limits, which the test passes as the
    // fallback.
    QTest::newRow("none set: the defaults") << QByteArray() << QByteArray() << 30 << 60 << ""
                                            << "";
    QTest::newRow("user's over machine's")
        << QByteArray("toolTimeLimitSeconds=5\n")
        << QByteArray("toolTimeLimitSeconds=7\nnetworkStallSeconds=9\n") << 5 << 9 << ""
        << "";
    QTest::newRow("the bounds") << QByteArray("toolTimeLimitSeconds=1\nnetworkStallSeconds=3600\n")
                                << QByteArray() << 1 << 3600 << ""
                                << "";
    QTest::newRow("empty counts as not set")
        << QByteArray("networkStallSeconds=\n") << QByteArray("networkStallSeconds=2\n") << 30 << 2
        << ""
        << "";
    // Zero here and 3601 in the next row lie one step outside the range. The zeros in the limit
    // columns of error rows are only fillers and are not compared.
    QTest::newRow("zero") << QByteArray("toolTimeLimitSeconds=0\n") << QByteArray() << 0 << 0
                          << "user"
                          << "toolTimeLimitSeconds";
    QTest::newRow("over an hour") << QByteArray() << QByteArray("networkStallSeconds=3601\n") << 0
                                  << 0 << "machine"
                                  << "networkStallSeconds";
    QTest::newRow("a fraction") << QByteArray("networkStallSeconds=1.5\n") << QByteArray() << 0 << 0
                                << "user"
                                << "networkStallSeconds";
    // Refused for its form, not its size: converted to a number it would be 5, well inside the
    // range.
    QTest::newRow("a sign") << QByteArray("toolTimeLimitSeconds=+5\n") << QByteArray() << 0 << 0
                            << "user"
                            << "toolTimeLimitSeconds";
    QTest::newRow("a unit") << QByteArray("toolTimeLimitSeconds=30s\n") << QByteArray() << 0 << 0
                            << "user"
                            << "toolTimeLimitSeconds";
}

// Whole seconds from 1 to 3600; anything else names its file and key, with a hint of the range.
void HostSettingsTest::readLimits()
{
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, machine);
    QFETCH(int, toolTimeLimit);
    QFETCH(int, networkStall);
    QFETCH(QString, badFile);
    QFETCH(QString, badKey);
    const SettingsFiles files(user, machine);
    QVERIFY(files.written());

    const std::variant<Limits, InvalidSetting> read = ::readLimits(files.inOrder(), Limits());
    if (badFile.isEmpty()) {
        QVERIFY(std::holds_alternative<Limits>(read));
        QCOMPARE(std::get<Limits>(read).toolTimeLimitSeconds, toolTimeLimit);
        QCOMPARE(std::get<Limits>(read).networkStallSeconds, networkStall);
        return;
    }
    QVERIFY(std::holds_alternative<InvalidSetting>(read));
    const InvalidSetting invalid = std::get<InvalidSetting>(read);
    QCOMPARE(invalid.fileName, files.dir.filePath(badFile + QStringLiteral(".conf")));
    QCOMPARE(invalid.key, badKey);
    // Both values go into one arg() call, so a percent sign and digit in the file's path cannot be
    // mistaken for a placeholder by a second substitution.
    QCOMPARE(invalidSettingMessage(invalid),
             QStringLiteral("Nieprawidlowe ustawienie %1 w pliku %2.\nPodaj liczbe calkowita "
                            "sekund od 1 do 3600.")
                 .arg(badKey, invalid.fileName));
}

QTEST_GUILESS_MAIN(HostSettingsTest)
#include "tst_hostsettings.moc"
