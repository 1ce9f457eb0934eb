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

// A setting whose value is not a host[:port]: the file it was read from and its key.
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

// readHosts over the user's settings file, then the machine's, over the built-in hosts.
std::variant<Hosts, InvalidSetting> readInstalledHosts();

// The text of the "Blad" box for an invalid setting, in plain-ASCII Polish.
QString invalidSettingMessage(const InvalidSetting &invalid);
