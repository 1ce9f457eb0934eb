// SPDX-License-Identifier: MIT
#pragma once

#include "server/descriptions/descriptionstore.h"
#include "server/postgres/postgresconnections.h"

#include <QString>
#include <chrono>
#include <functional>

// The descriptions in a PostgreSQL database, shared by every instance of the service that is
// given the same URL. Values are kept as bytes, so any text a form can carry comes back exactly.
class PostgresDescriptionStore : public DescriptionStore
{
public:
    using Report = std::function<void(const QString &message)>;

    // url: a libpq connection URL (postgresql://USER@HOST:PORT/DB?...).
    explicit PostgresDescriptionStore(const QString &url);

    // Connects, creates the tables when missing and adds what older releases' tables lack;
    // versions kept before senders were recorded have no known sender. A database that does not
    // answer yet is tried again, each failure told to report, until wait has passed; then false and
    // why.
    bool open(std::chrono::milliseconds wait, QString *error, const Report &report = {});

    using DescriptionStore::add;
    VersionAddition add(const Description &description, const Sender &sender,
                        const VersionLimit &limit) override;
    StoreRead<int> shownVersion(const QString &id, const Sender &viewer) override;
    std::optional<QList<DescriptionVersion>> versions(const QString &id) override;
    std::optional<QList<DescriptionVersion>> versionsBefore(const QString &id, int before,
                                                            int count) override;
    std::optional<QList<VersionLinks>> linksAfter(const QString &id, int version,
                                                  int count) override;
    std::optional<StoreUsage> usage() override;
    StoreRead<Description> get(const QString &id, int version) override;

    // Takes the key another store hashed its senders with, so that the senders of versions
    // moved from it stay who they were. False and why when this database already holds senders
    // hashed under another key.
    bool adoptSenderKey(const QByteArray &key, QString *error);

    // Keeps one version under its own number, time and sender, as a move from another store does;
    // a version already there is left as it is, so a move that stopped halfway can be run again.
    bool import(const Description &description, const DescriptionVersion &version);

private:
    bool createTables(QString *error);
    qint64 retryAfter(const QString &id, const Sender &sender, const VersionLimit &limit);

    PostgresConnections m_connections;
};
