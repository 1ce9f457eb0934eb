// SPDX-License-Identifier: MIT
#include "server/storage/storageguard.h"

#include "server/descriptions/descriptionform.h"
#include "server/serverlimits.h"

#include <QDateTime>
#include <cstdio>

namespace {

void warnOnStandardError(const QString &message)
{
    std::fprintf(stderr, "opisgen-server: %s\n", qPrintable(message));
    std::fflush(stderr);
}

qint64 epochSeconds()
{
    return QDateTime::currentSecsSinceEpoch();
}

// A write refused, with the status and message to send and, for a 429, when to try again. It
// names no client: nothing was counted that release() would give back.
Admission refusal(int status, RefusalReason reason, const QString &message, qint64 retryAfter = 0)
{
    // The braces fill Admission by position, so a new or moved field there must be matched here
    // and in takeQuota(). The field left out, reserved, stays 0.
    return {status, retryAfter, message, {}, 0, 0, reason};
}

Admission quotaRefusal(qint64 quotaPerHour, qint64 retryAfter)
{
    return refusal(429, RefusalReason::Quota,
                   QStringLiteral("Przekroczono limit %1 bajtow na godzine z tego adresu; "
                                  "sprobuj ponownie za %2 s")
                       .arg(quotaPerHour)
                       .arg(retryAfter),
                   retryAfter);
}

} // namespace

// Members are built in the order the class declares them, so m_limits takes over the argument
// first and the rest read from m_limits, not from the moved-from parameter. The sink is copied
// into the floor because m_warn, built last, moves it away. A shared quota counts by its own
// limit, while refusals print m_limits.quotaPerHour, so both need the same number.
StorageGuard::StorageGuard(StorageLimits limits, FreeSpaceProbe probe, WarningSink warn,
                           SecondsClock clock)
    : m_limits(std::move(limits)),
      m_floor(m_limits.folders, m_limits.minFree, m_limits.minFreeInodes,
              probe ? std::move(probe) : folderSpace, warn ? warn : warnOnStandardError),
      m_quota(m_limits.sharedQuota
                  ? m_limits.sharedQuota
                  : std::make_shared<MemoryByteQuota>(m_limits.quotaPerHour, m_limits.subscribers)),
      m_clock(clock ? std::move(clock) : epochSeconds),
      m_warn(warn ? std::move(warn) : warnOnStandardError)
{}

// Call it only with a verdict other than Fits: whatever is not NoInodes gets the message about
// free bytes.
Admission StorageGuard::spaceRefusal(FreeSpaceFloor::Verdict verdict) const
{
    if (verdict == FreeSpaceFloor::Verdict::NoInodes)
        return refusal(507, RefusalReason::Inodes,
                       QStringLiteral("Za malo wolnych i-wezlow na dysku serwera; obrazy i opisy "
                                      "nie sa teraz przyjmowane; sprobuj ponownie za %1 s")
                           .arg(limits::freeSpaceRetrySeconds),
                       limits::freeSpaceRetrySeconds);
    return noRoomRefusal();
}

// A value returned here means refused, the reverse of an Admission, which is true when let
// through. With 30 MiB reserved by uploads, a write of 10 MiB asks the floor about 40 MiB. Only
// Hold::Reserve then raises the reserved sum to 40, and that caller owes an unreserve().
std::optional<Admission> StorageGuard::checkFloor(qint64 bytes, Hold hold)
{
    const std::lock_guard lock(m_reserving);
    const FreeSpaceFloor::Verdict floor = m_floor.admit(m_reserved + bytes);
    if (floor != FreeSpaceFloor::Verdict::Fits)
        return spaceRefusal(floor);
    if (hold == Hold::Reserve)
        m_reserved += bytes;
    return std::nullopt;
}

Admission StorageGuard::admitUpload(const QString &peer, const QByteArray &realIp,
                                    const QByteArrayList &forwardedFor, qint64 declaredBytes)
{
    if (const std::optional<Admission> full = checkFloor(declaredBytes, Hold::Reserve))
        return *full;
    // The quota is only asked here: the bytes are counted once they are all in, so that an
    // upload that never ends has nothing to give back.
    Admission admission = takeQuota(peer, realIp, forwardedFor, declaredBytes);
    // The reservation was made before the quota was asked. A refused upload gets no admission that
    // carries it, so it is undone here or it would shrink the room for later writes until a
    // restart.
    if (!admission) {
        const std::lock_guard lock(m_reserving);
        m_reserved -= declaredBytes;
        return admission;
    }
    // release() reads admission.bytes, so it must run before the field is cleared. For 5 MiB
    // declared, 5 are taken and given back, then bytes is 0 and reserved is 5 MiB. Left at 5,
    // bytes would be given back a second time by a later release().
    release(admission);
    admission.bytes = 0;
    admission.reserved = declaredBytes;
    return admission;
}

// `bytes` is the file's whole size so far, not the growth: with 8 MiB reserved, a call with 10 MiB
// asks the floor for 2 more. On false the earlier 8 stay held, so the caller still has to
// unreserve().
bool StorageGuard::reserveUpTo(Admission &admission, qint64 bytes)
{
    if (bytes <= admission.reserved)
        return true;
    if (checkFloor(bytes - admission.reserved, Hold::Reserve))
        return false;
    admission.reserved = bytes;
    return true;
}

// A refusal comes back as a fresh Admission with nothing reserved, while the one passed in keeps
// its hold and is the one to unreserve. On success the returned copy carries the same hold, so
// only one of the two may be unreserved.
Admission StorageGuard::settle(Admission &admission, qint64 bytes)
{
    // One reading of the clock: release() gives the bytes back to the minute they were taken in.
    const qint64 now = m_clock();
    const ByteQuota::Decision decision = m_quota->take(admission.client, bytes, now);
    if (!decision.taken)
        return quotaRefusal(m_limits.quotaPerHour, decision.retryAfter);
    admission.bytes = bytes;
    admission.at = now;
    return admission;
}

void StorageGuard::unreserve(Admission &admission)
{
    const std::lock_guard lock(m_reserving);
    m_reserved -= admission.reserved;
    // Cleared so that a second call on the same admission subtracts nothing.
    admission.reserved = 0;
}

Admission StorageGuard::admit(const QString &peer, const QByteArray &realIp,
                              const QByteArrayList &forwardedFor, qint64 bytes)
{
    // The floor is asked first, so a write refused for space never touches the client's hour.
    // Nothing is reserved, so there is nothing to unreserve.
    if (const std::optional<Admission> full = checkFloor(bytes, Hold::CheckOnly))
        return *full;
    return takeQuota(peer, realIp, forwardedFor, bytes);
}

Admission StorageGuard::takeQuota(const QString &peer, const QByteArray &realIp,
                                  const QByteArrayList &forwardedFor, qint64 bytes)
{
    const QString client = clientOf(peer, realIp, forwardedFor);
    const qint64 now = m_clock();
    const ByteQuota::Decision decision = m_quota->take(client, bytes, now);
    if (!decision.taken)
        return quotaRefusal(m_limits.quotaPerHour, decision.retryAfter);
    // The moment given to take() is kept as `at`, since giving back looks for the minute the bytes
    // were counted in.
    return {0, 0, {}, client, bytes, now, {}};
}

qint64 StorageGuard::fileBytes(qint64 bytes) const
{
    return m_floor.fileBytes(bytes);
}

Admission StorageGuard::noRoomRefusal() const
{
    return refusal(507, RefusalReason::FreeSpace,
                   QStringLiteral("Za malo miejsca na dysku serwera (musi zostac %1 bajtow "
                                  "wolnych); obrazy i opisy nie sa teraz przyjmowane; "
                                  "sprobuj ponownie za %2 s")
                       .arg(m_limits.minFree)
                       .arg(limits::freeSpaceRetrySeconds),
                   limits::freeSpaceRetrySeconds);
}

QString StorageGuard::clientOf(const QString &peer, const QByteArray &realIp,
                               const QByteArrayList &forwardedFor) const
{
    const RequestClient client = requestClient(peer, forwardedFor, realIp, m_limits.trustedProxies);
    if (client.unreadable) {
        // A front that forwards what it should not would otherwise fill the log.
        constexpr qint64 logEverySeconds = 60;
        const qint64 now = m_clock();
        qint64 last = m_unreadableLogged.load();
        // Of several threads that read the same `last`, one wins the exchange and logs. After a
        // warning at second 1000, a request at 1059 is silent and one at 1060 logs.
        if (now - last >= logEverySeconds && m_unreadableLogged.compare_exchange_strong(last, now))
            m_warn(QStringLiteral("warning: a trusted front forwarded a client address that "
                                  "cannot be read; the nearest front is counted as its client"));
    }
    return client.key;
}

// A refused admission counted nothing and is skipped. The admission is not changed, so a second
// call would give the same bytes back again; its reserved share is left to unreserve().
void StorageGuard::release(const Admission &admission)
{
    if (admission)
        m_quota->giveBack(admission.client, admission.bytes, admission.at);
}

Admission StorageGuard::storeDescription(DescriptionStore &descriptions,
                                         const Description &description, const Admission &admission,
                                         int *version)
{
    const VersionAddition added =
        descriptions.add(description, descriptions.senderOf(admission.client),
                         {m_limits.versionsPerHour, QDateTime::currentSecsSinceEpoch()});
    if (added.result == VersionAddition::Result::Kept) {
        *version = added.version;
        // This empty Admission only says status 0. The bytes stay counted under the caller's own
        // admission, which must not be released now.
        return {};
    }
    // Nothing was kept on any path from here on, so the bytes go back once, before the reason is
    // sorted out.
    release(admission);
    if (added.result == VersionAddition::Result::Failed) {
        // A database that cannot grow fails its write; the writer is told to come back.
        if (m_floor.exhausted())
            return noRoomRefusal();
        // The database failed or did not answer in time: the service's fault, which passes.
        return refusal(503, RefusalReason::FreeSpace, QStringLiteral("Nie udalo sie zapisac opisu"),
                       limits::unavailableRetrySeconds);
    }
    // Every result other than Kept and Failed ends here as the version limit, so a new result
    // needs its own branch above.
    return refusal(429, RefusalReason::Versions,
                   QStringLiteral("Za duzo nowych wersji tego opisu z tego adresu w ciagu godziny "
                                  "(najwiecej %1); sprobuj ponownie za %2 s")
                       .arg(m_limits.versionsPerHour)
                       .arg(added.retryAfter),
                   added.retryAfter);
}

qint64 descriptionBytes(const Description &description)
{
    // Sizes are taken after conversion because QString counts UTF-16 units: "ł" is one unit but
    // two bytes in UTF-8. Five empty values still count versionRowBytes.
    return description.id.toUtf8().size() + description.mi.toUtf8().size() +
           description.th.toUtf8().size() + description.fn.toUtf8().size() +
           description.sc.toUtf8().size() + limits::versionRowBytes;
}
