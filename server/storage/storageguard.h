// SPDX-License-Identifier: MIT
#pragma once

#include "server/clients/clientaddress.h"
#include "server/clients/subscriber.h"
#include "server/descriptions/descriptionstore.h"
#include "server/metrics/metrics.h"
#include "server/storage/bytequota.h"
#include "server/storage/freespace.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

struct Description;

// What may be stored, from the command line. A 0 sets no limit.
struct StorageLimits
{
    qint64 quotaPerHour = 0;
    QList<TrustedProxy> trustedProxies;
    SubscriberRule subscribers;
    qint64 minFree = 0;
    qint64 minFreeInodes = 0;
    QStringList folders; // where what is stored lands: the image folder, the data folder
    int versionsPerHour = 0;
    // Where the quota is counted when the instances share it; otherwise in this process.
    std::shared_ptr<ByteQuota> sharedQuota;
};

// The answer to a write: let through (status 0) or refused with a status, the seconds after
// which to try again (429, 507) and a message for the client that names the limit and that
// time. A write let through records who sent
// how many bytes when, for release().
struct Admission
{
    int status = 0;
    qint64 retryAfter = 0;
    QString message;
    QString client;
    qint64 bytes = 0;
    qint64 at = 0;
    RefusalReason reason = RefusalReason::Quota; // of a refusal for the limits, not of a 500
    // Free space held for a file being written, until it is in place or gone.
    qint64 reserved = 0;

    explicit operator bool() const { return status == 0; }
};

// The limits on what clients store, checked by each route that stores something, after its
// request was read and checked and before anything is written. Safe to share between threads.
class StorageGuard
{
public:
    using SecondsClock = std::function<qint64()>;

    // Without a probe and sink: statvfs, and warnings to standard error; without a clock, the
    // seconds since the epoch.
    explicit StorageGuard(StorageLimits limits, FreeSpaceProbe probe = {}, WarningSink warn = {},
                          SecondsClock clock = {});

    // Whether a write of `bytes` from the connection of `peer` (with the forwarding headers it
    // sent, every X-Forwarded-For line in order) may be stored: 507 while the free space is below
    // the floor or the write would take it there, 429 once the client's hour is full. A write let
    // through is counted.
    Admission admit(const QString &peer, const QByteArray &realIp,
                    const QByteArrayList &forwardedFor, qint64 bytes);

    // The key a request's client is counted under, as admit() finds it. A forwarded list that
    // cannot be read where it decides is logged, at most once a minute.
    QString clientOf(const QString &peer, const QByteArray &realIp,
                     const QByteArrayList &forwardedFor) const;

    // The bytes a file of `bytes` takes where it is stored, as admit() counts it: whole blocks.
    qint64 fileBytes(qint64 bytes) const;

    // The refusal of a write that failed for want of room (ENOSPC, EDQUOT): 507, as when the
    // floor refuses it.
    Admission noRoomRefusal() const;

    // Whether an upload declaring `declaredBytes` (0 when it declares none) may start, checked
    // from its head before any of its body is read: 507 when the floor has no room for it, 429
    // when the client's hour has none. Nothing is counted yet, but the floor's share of the
    // declared bytes is reserved, so that uploads written at the same time cannot together take
    // the free space below the floor.
    Admission admitUpload(const QString &peer, const QByteArray &realIp,
                          const QByteArrayList &forwardedFor, qint64 declaredBytes);

    // Reserves more for a file that grew past what its head declared; false (507) when the
    // floor has no room for it.
    bool reserveUpTo(Admission &admission, qint64 bytes);

    // Counts the upload's real size: 429 when the hour has no room for it. What is counted is
    // given back with release() when it is not stored after all.
    Admission settle(Admission &admission, qint64 bytes);

    // The file is in place or gone: its share of the floor is no longer held.
    void unreserve(Admission &admission);

    // Uncounts a write that was let through and then not stored.
    void release(const Admission &admission);

    // Keeps an admitted description as the next version of its id from the admitted client
    // within that sender's version limit for the id. Status 0 and the version's number, or 429
    // (the limit), 507 (no room) or 503 (the database failed) to send; the admission's bytes are
    // given back when nothing was kept.
    Admission storeDescription(DescriptionStore &descriptions, const Description &description,
                               const Admission &admission, int *version);

private:
    Admission spaceRefusal(FreeSpaceFloor::Verdict verdict) const;
    // The floor's refusal of `bytes` more beside what uploads being written hold, or nothing when
    // they fit; a share that fits is reserved under the same lock when asked, so that writes
    // admitted at the same time cannot together take the disk below the floor.
    enum class Hold
    {
        CheckOnly,
        Reserve,
    };
    std::optional<Admission> checkFloor(qint64 bytes, Hold hold);
    Admission takeQuota(const QString &peer, const QByteArray &realIp,
                        const QByteArrayList &forwardedFor, qint64 bytes);

    StorageLimits m_limits;
    FreeSpaceFloor m_floor;
    // The floor's share held by files being written, and the check and the hold made as one.
    std::mutex m_reserving;
    qint64 m_reserved = 0;
    std::shared_ptr<ByteQuota> m_quota;
    SecondsClock m_clock;
    WarningSink m_warn;
    // When an unreadable forwarded list was last logged; any thread.
    mutable std::atomic<qint64> m_unreadableLogged = 0;
};

// The bytes a description takes as stored: its five values in UTF-8, and what its row costs the
// database on top of them (versionRowBytes).

qint64 descriptionBytes(const Description &description);
