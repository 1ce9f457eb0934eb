// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <functional>

// Faults put into the test program's own system calls, to reach the error paths that a healthy
// machine never takes (a disk that fails its fsync, a mapping the kernel refuses). The calls
// below are defined by this library in place of the C library's for the whole program, so only
// the tests that arm a fault link it; unarmed, each call goes straight to the C library.
enum class FaultyCall
{
    Fsync,     // of a descriptor, matched by the path of its file or folder
    Mmap,      // of a file's descriptor, matched the same way
    Stat,      // of a path
    Utimensat, // of a path
    Rename,    // matched by the path renamed
};

// A fault armed for its scope: the calls whose path `matches` fail with `error` (errno), or, with
// no error, run `before` first and then go on as usual. Calls from any thread match; one fault at
// a time.
class ArmedFault
{
public:
    using PathMatch = std::function<bool(const QByteArray &path)>;

    ArmedFault(FaultyCall call, PathMatch matches, int error, std::function<void()> before = {});
    ~ArmedFault();
    ArmedFault(const ArmedFault &) = delete;
    ArmedFault &operator=(const ArmedFault &) = delete;

    // How many calls matched so far.
    int hits() const;
};
