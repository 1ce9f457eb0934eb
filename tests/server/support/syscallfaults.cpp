// SPDX-License-Identifier: MIT
#include "syscallfaults.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <dlfcn.h>
#include <mutex>
#include <sys/types.h>
#include <unistd.h>

struct stat;

namespace {

struct Armed
{
    FaultyCall call = FaultyCall::Fsync;
    ArmedFault::PathMatch matches;
    int error = 0;
    std::function<void()> before;
    int hits = 0;
};

// The armed fault, touched under the mutex only; `armed` spares every unarmed call the lock.
std::atomic<bool> armed = false;
std::mutex faultMutex;
Armed fault;

// The C library's own definition of the call, found past this program's.
template <typename Function> Function original(const char *name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

QByteArray descriptorPath(int descriptor)
{
    char path[4096];
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(descriptor);
    const ssize_t length = ::readlink(link.constData(), path, sizeof path);
    return length > 0 ? QByteArray(path, length) : QByteArray();
}

// Whether the call fails: errno is then set. A matching fault without an error runs its action
// first, outside the lock, so that the action may make calls of its own.
bool fails(FaultyCall call, const QByteArray &path)
{
    if (!armed.load())
        return false;
    std::function<void()> before;
    {
        const std::lock_guard lock(faultMutex);
        if (!armed.load() || fault.call != call || !fault.matches(path))
            return false;
        ++fault.hits;
        if (fault.error != 0) {
            errno = fault.error;
            return true;
        }
        before = fault.before;
    }
    if (before)
        before();
    return false;
}

} // namespace

ArmedFault::ArmedFault(FaultyCall call, PathMatch matches, int error, std::function<void()> before)
{
    const std::lock_guard lock(faultMutex);
    fault = {call, std::move(matches), error, std::move(before), 0};
    armed = true;
}

ArmedFault::~ArmedFault()
{
    const std::lock_guard lock(faultMutex);
    armed = false;
    fault = {};
}

int ArmedFault::hits() const
{
    const std::lock_guard lock(faultMutex);
    return fault.hits;
}

extern "C" {

int fsync(int descriptor)
{
    static const auto next = original<int (*)(int)>("fsync");
    if (armed.load() && fails(FaultyCall::Fsync, descriptorPath(descriptor)))
        return -1;
    return next(descriptor);
}

void *mmap(void *address, size_t length, int protection, int flags, int descriptor,
           off_t offset) noexcept
{
    static const auto next = original<void *(*)(void *, size_t, int, int, int, off_t)>("mmap");
    if (armed.load() && descriptor >= 0 && fails(FaultyCall::Mmap, descriptorPath(descriptor)))
        return reinterpret_cast<void *>(-1);
    return next(address, length, protection, flags, descriptor, offset);
}

// The C library names the call after its struct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
int stat(const char *path, struct stat *status) noexcept
{
    static const auto next = original<int (*)(const char *, struct stat *)>("stat");
    if (armed.load() && fails(FaultyCall::Stat, QByteArray(path)))
        return -1;
    return next(path, status);
}
#pragma GCC diagnostic pop

int rename(const char *from, const char *to) noexcept
{
    static const auto next = original<int (*)(const char *, const char *)>("rename");
    if (armed.load() && fails(FaultyCall::Rename, QByteArray(from)))
        return -1;
    return next(from, to);
}

int utimensat(int folder, const char *path, const struct timespec times[2], int flags) noexcept
{
    static const auto next =
        original<int (*)(int, const char *, const struct timespec *, int)>("utimensat");
    if (armed.load() && fails(FaultyCall::Utimensat, QByteArray(path)))
        return -1;
    return next(folder, path, times, flags);
}

} // extern "C"
