// SPDX-License-Identifier: MIT
#include "hostsettings.h"

#include <QHostAddress>
#include <QSettings>
#include <optional>
#include <utility>

namespace {

// Reads the hosts and time limits from the user's and the machine's settings files, checks each
// value as text and lays the valid ones over defaults. readInstalledSettings opens the two scopes
// and hands them, user first, to readHosts and then readLimits. Both go key by key through
// lookUpFirst, passing the check that fits their keys. The first invalid value ends the reading
// and travels up as an InvalidSetting, which invalidSettingMessage turns into text for the user.
const QString imageHostKey = QStringLiteral("imageHost");
const QString descriptionHostKey = QStringLiteral("descriptionHost");
const QString toolTimeLimitKey = QStringLiteral("toolTimeLimitSeconds");
const QString networkStallKey = QStringLiteral("networkStallSeconds");

// The longest limit: an hour of waiting is already more than any tool or host should need.
constexpr uint longestLimitSeconds = 3600;

bool isDigits(QStringView text)
{
    // toUInt alone would take "+80" and " 80".
    for (const QChar c : text)
        if (c < u'0' || c > u'9')
            return false;
    // Empty text has no wrong character but is no number either, so the loop alone would let it
    // through.
    return !text.isEmpty();
}

bool isPort(QStringView text)
{
    if (!isDigits(text))
        return false;
    bool ok = false;
    // Digits alone can still overflow: for "99999999999" toUInt clears ok and returns 0.
    const uint port = text.toUInt(&ok);
    return ok && port >= 1 && port <= 65535;
}

// A dotted IPv4 address passes here as well, being only digits and dots. Letters and digits must
// be ASCII, so a name with accented letters is refused.
bool isHostName(QStringView text)
{
    if (text.isEmpty() || text.startsWith(u'.') || text.startsWith(u'-'))
        return false;
    for (const QChar c : text)
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != u'.' && c != u'-')
            return false;
    return true;
}

// The key in one file: absent (or empty), or present and whether it is a host[:port]. A value
// with a comma reads as a list, which is never a host.
struct Lookup
{
    bool present = false;
    bool valid = true;
    QString text;
};

Lookup lookUp(const QSettings &settings, const QString &key, bool (*isValid)(const QString &))
{
    const QVariant value = settings.value(key);
    if (!value.isValid())
        return {};
    if (value.typeId() != QMetaType::QString)
        return {true, false, {}};
    const QString text = value.toString();
    if (text.isEmpty())
        return {};
    return {true, isValid(text), text};
}

// The key's value from the first of the scopes that holds it; nothing when none does.
std::variant<std::optional<QString>, InvalidSetting>
lookUpFirst(const QList<const QSettings *> &scopes, const QString &key,
            bool (*isValid)(const QString &))
{
    // The first scope that holds the key decides, even when its value is invalid: a bad user value
    // is reported, not covered up by a good one in the machine's file.
    for (const QSettings *settings : scopes) {
        const Lookup found = lookUp(*settings, key, isValid);
        if (!found.present)
            continue;
        if (!found.valid)
            return InvalidSetting{settings->fileName(), key};
        return found.text;
    }
    return std::optional<QString>();
}

} // namespace

Hosts builtInHosts()
{
    return {QStringLiteral(OPISGEN_IMAGE_HOST), QStringLiteral(OPISGEN_DESCRIPTION_HOST)};
}

bool isHostAndPort(const QString &text)
{
    QStringView host = text;
    QStringView port;
    bool hasPort = false;
    // In "[::1]:8080" the bracket closes at index 4, so the address is "::1", rest is ":8080" and
    // port is "8080". Only IPv6 is accepted in brackets.
    if (text.startsWith(u'[')) {
        const qsizetype close = text.indexOf(u']');
        if (close < 0)
            return false;
        const QStringView rest = QStringView(text).mid(close + 1);
        if (!rest.isEmpty() && !rest.startsWith(u':'))
            return false;
        hasPort = !rest.isEmpty();
        port = rest.mid(1);
        QHostAddress address;
        if (!address.setAddress(QStringView(text).mid(1, close - 1).toString()) ||
            address.protocol() != QAbstractSocket::IPv6Protocol)
            return false;
    } else {
        // The first colon splits the text, so an IPv6 address without brackets fails: "fe80::1"
        // gives the host "fe80" and the port ":1", which is not all digits.
        const qsizetype colon = text.indexOf(u':');
        if (colon >= 0) {
            hasPort = true;
            host = QStringView(text).left(colon);
            port = QStringView(text).mid(colon + 1);
        }
        if (!isHostName(host))
            return false;
    }
    // A colon with nothing after it still sets hasPort, so "example:" is refused, while "example"
    // passes without a port.
    return !hasPort || isPort(port);
}

std::variant<Hosts, InvalidSetting> readHosts(const QList<const QSettings *> &scopes,
                                              const Hosts &defaults)
{
    Hosts hosts = defaults;
    // Each key is paired with a pointer into the local copy, so a key that no scope holds leaves
    // its default in place.
    for (const auto &[key, host] : {std::pair{imageHostKey, &hosts.imageHost},
                                    std::pair{descriptionHostKey, &hosts.descriptionHost}}) {
        auto found = lookUpFirst(scopes, key, isHostAndPort);
        if (const InvalidSetting *invalid = std::get_if<InvalidSetting>(&found))
            return *invalid;
        if (const std::optional<QString> text = std::get<std::optional<QString>>(found))
            *host = *text;
    }
    return hosts;
}

bool isLimitSeconds(const QString &text)
{
    if (!isDigits(text))
        return false;
    bool ok = false;
    const uint seconds = text.toUInt(&ok);
    return ok && seconds >= 1 && seconds <= longestLimitSeconds;
}

std::variant<Limits, InvalidSetting> readLimits(const QList<const QSettings *> &scopes,
                                                const Limits &defaults)
{
    Limits limits = defaults;
    for (const auto &[key, seconds] : {std::pair{toolTimeLimitKey, &limits.toolTimeLimitSeconds},
                                       std::pair{networkStallKey, &limits.networkStallSeconds}}) {
        auto found = lookUpFirst(scopes, key, isLimitSeconds);
        if (const InvalidSetting *invalid = std::get_if<InvalidSetting>(&found))
            return *invalid;
        // isLimitSeconds has already held the text to 1..3600, so toInt cannot fail or overflow
        // here.
        if (const std::optional<QString> text = std::get<std::optional<QString>>(found))
            *seconds = text->toInt();
    }
    return limits;
}

std::variant<Settings, InvalidSetting> readInstalledSettings()
{
    // Each scope alone, so that an error can name the one file it came from.
    QSettings user(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("opisgen"),
                   QStringLiteral("opisgen"));
    QSettings machine(QSettings::NativeFormat, QSettings::SystemScope, QStringLiteral("opisgen"),
                      QStringLiteral("opisgen"));
    // With fallbacks on, a key missing from the user's file would be answered from another one,
    // and the error would then name the wrong file.
    user.setFallbacksEnabled(false);
    machine.setFallbacksEnabled(false);
    const QList<const QSettings *> scopes{&user, &machine};
    const std::variant<Hosts, InvalidSetting> hosts = readHosts(scopes, builtInHosts());
    if (const InvalidSetting *invalid = std::get_if<InvalidSetting>(&hosts))
        return *invalid;
    // The limits are read only after the hosts proved valid, so with an error in both the user
    // hears of the host first.
    const std::variant<Limits, InvalidSetting> limits = readLimits(scopes, Limits());
    if (const InvalidSetting *invalid = std::get_if<InvalidSetting>(&limits))
        return *invalid;
    return Settings{std::get<Hosts>(hosts), std::get<Limits>(limits)};
}

QString invalidSettingMessage(const InvalidSetting &invalid)
{
    // Any key that is not one of the two limits gets the host hint, so a new kind of setting needs
    // its own case here.
    const bool isLimit = invalid.key == toolTimeLimitKey || invalid.key == networkStallKey;
    const QString hint = isLimit ? QStringLiteral("Podaj liczbe calkowita sekund od 1 do 3600.")
                                 : QStringLiteral("Podaj HOST albo HOST:PORT, bez http:// i bez "
                                                  "sciezki.");
    // The three-argument arg replaces all the markers in one pass, so a "%1" inside a file name
    // stays as it is.
    return QStringLiteral("Nieprawidlowe ustawienie %1 w pliku %2.\n%3")
        .arg(invalid.key, invalid.fileName, hint);
}
