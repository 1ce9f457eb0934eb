// SPDX-License-Identifier: MIT
#include "hostsettings.h"

#include <QHostAddress>
#include <QSettings>
#include <utility>

namespace {

const QString imageHostKey = QStringLiteral("imageHost");
const QString descriptionHostKey = QStringLiteral("descriptionHost");

bool isPort(QStringView text)
{
    // toUInt alone would take "+80" and " 80".
    for (const QChar c : text)
        if (c < u'0' || c > u'9')
            return false;
    bool ok = false;
    const uint port = text.toUInt(&ok);
    return ok && port >= 1 && port <= 65535;
}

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

Lookup lookUp(const QSettings &settings, const QString &key)
{
    const QVariant value = settings.value(key);
    if (!value.isValid())
        return {};
    if (value.typeId() != QMetaType::QString)
        return {true, false, {}};
    const QString text = value.toString();
    if (text.isEmpty())
        return {};
    return {true, isHostAndPort(text), text};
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
        const qsizetype colon = text.indexOf(u':');
        if (colon >= 0) {
            hasPort = true;
            host = QStringView(text).left(colon);
            port = QStringView(text).mid(colon + 1);
        }
        if (!isHostName(host))
            return false;
    }
    return !hasPort || isPort(port);
}

std::variant<Hosts, InvalidSetting> readHosts(const QList<const QSettings *> &scopes,
                                              const Hosts &defaults)
{
    Hosts hosts = defaults;
    for (const auto &[key, host] : {std::pair{imageHostKey, &hosts.imageHost},
                                    std::pair{descriptionHostKey, &hosts.descriptionHost}}) {
        for (const QSettings *settings : scopes) {
            const Lookup found = lookUp(*settings, key);
            if (!found.present)
                continue;
            if (!found.valid)
                return InvalidSetting{settings->fileName(), key};
            *host = found.text;
            break;
        }
    }
    return hosts;
}

std::variant<Hosts, InvalidSetting> readInstalledHosts()
{
    // Each scope alone, so that an error can name the one file it came from.
    QSettings user(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("opisgen"),
                   QStringLiteral("opisgen"));
    QSettings machine(QSettings::NativeFormat, QSettings::SystemScope, QStringLiteral("opisgen"),
                      QStringLiteral("opisgen"));
    user.setFallbacksEnabled(false);
    machine.setFallbacksEnabled(false);
    return readHosts({&user, &machine}, builtInHosts());
}

QString invalidSettingMessage(const InvalidSetting &invalid)
{
    return QStringLiteral("Nieprawidlowe ustawienie %1 w pliku %2.\nPodaj HOST albo HOST:PORT, "
                          "bez http:// i bez sciezki.")
        .arg(invalid.key, invalid.fileName);
}
