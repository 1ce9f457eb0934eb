// SPDX-License-Identifier: MIT
#pragma once

#include <QList>
#include <QString>
#include <variant>

class QSettings;

// Where the uploads and the description go, each as host[:port].
struct Hosts
{
    QString imageHost;
    QString descriptionHost;
};

// How long a run waits, in whole seconds: for one outside tool to start, and then to finish; and
// for an upload or the description post to move a byte.
struct Limits
{
    int toolTimeLimitSeconds = 30;
    int networkStallSeconds = 60;
};

// Everything the settings files say.
struct Settings
{
    Hosts hosts;
    Limits limits;
};

// A setting whose value is not valid for its key: the file it was read from and the key.
struct InvalidSetting
{
    QString fileName;
    QString key;
};

// The hosts the build was made with.
Hosts builtInHosts();

// Whether the text is a host name, an IPv4 address or a bracketed IPv6 address, optionally
// followed by ":" and a port of 1..65535; no scheme, path, user or spaces.
bool isHostAndPort(const QString &text);

// Each key from the first of the settings (most specific first) that holds it, else the default.
// An empty value counts as not set; any other value that is not a host[:port] is an error.
std::variant<Hosts, InvalidSetting> readHosts(const QList<const QSettings *> &scopes,
                                              const Hosts &defaults);

// Whether the text is a whole number of seconds from 1 to 3600, in plain digits.
bool isLimitSeconds(const QString &text);

// The limits as readHosts reads the hosts; any value other than isLimitSeconds is an error.
std::variant<Limits, InvalidSetting> readLimits(const QList<const QSettings *> &scopes,
                                                const Limits &defaults);

// readHosts and readLimits over the user's settings file, then the machine's, over the built-in
// hosts and the default limits.
std::variant<Settings, InvalidSetting> readInstalledSettings();

// The text of the "Blad" box for an invalid setting, in plain-ASCII Polish.
QString invalidSettingMessage(const InvalidSetting &invalid);
