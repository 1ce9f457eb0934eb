#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Bodies and heads framed every way a client can frame them, against the real server with a
1 MiB body limit: each gets its status within a few seconds, nothing is stored, and the service's
peak memory stays bounded while 64 MiB are sent at it. Usage: hostile_bodies.py SERVER_BINARY"""
import os
import sys
import zlib

from httpclients import BOUNDARY, PAGE_ID, Server, exchange, get, png, prepare, report, upload

MIB = 1024 * 1024
LIMIT = MIB
MEMORY_BOUND = 24 * MIB
# Under ThreadSanitizer the service runs many times slower: each attack still gets a bound.
TIME_BOUND = 60.0 if "TSAN_OPTIONS" in os.environ else 10.0

FORM_TYPE = b"multipart/form-data; boundary=" + BOUNDARY
PART_HEAD = (b"--" + BOUNDARY + b"\r\nContent-Disposition: form-data; name=\"file_0\"; "
             b"filename=\"thumbs.png\"\r\nContent-Type: image/png\r\n\r\n")


def filler(total, piece=256 * 1024):
    while total > 0:
        yield b"\x89" * min(piece, total)
        total -= piece


def chunked(pieces):
    for piece in pieces:
        yield b"%x\r\n" % len(piece) + piece + b"\r\n"
    yield b"0\r\n\r\n"


def head(target, *lines):
    return (b"POST " + target + b" HTTP/1.1\r\nHost: x\r\n" + b"".join(l + b"\r\n" for l in lines)
            + b"\r\n")


def gzip_bomb():
    """A form whose image is 300 MiB of zeros, gzip-compressed to a few hundred KB."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, 31)
    data = compressor.compress(PART_HEAD)
    zeros = bytes(MIB)
    for _ in range(300):
        data += compressor.compress(zeros)
    return data + compressor.compress(b"\r\n--" + BOUNDARY + b"--\r\n") + compressor.flush()


def attacks():
    big = 64 * MIB
    bomb = gzip_bomb()
    return [
        ("chunked 64 MiB upload", head(b"/up.php", b"Content-Type: " + FORM_TYPE,
                                       b"Transfer-Encoding: chunked"),
         chunked([PART_HEAD, *filler(big)]), 413),
        ("chunked 64 MiB form", head(b"/generator/prepare.php",
                                     b"Content-Type: application/x-www-form-urlencoded",
                                     b"Transfer-Encoding: chunked"),
         chunked([b"id=" + PAGE_ID.encode() + b"&mi=", *filler(big)]), 413),
        ("chunked 64 MiB, 1-byte chunks", head(b"/up.php", b"Content-Type: " + FORM_TYPE,
                                               b"Transfer-Encoding: chunked"),
         (b"1\r\na\r\n" * 65536 for _ in range(big // 65536 // 6)), 413),
        ("chunked 64 MiB to an unknown route", head(b"/elsewhere", b"Transfer-Encoding: chunked"),
         chunked(filler(big)), 404),
        ("declared 64 MiB, sent in full", head(b"/up.php", b"Content-Type: " + FORM_TYPE,
                                               b"Content-Length: %d" % big),
         filler(big), 413),
        ("declared 64 MiB with 100-continue", head(b"/up.php", b"Content-Type: " + FORM_TYPE,
                                                   b"Content-Length: %d" % big,
                                                   b"Expect: 100-continue"),
         (), 413),
        ("gzip body of 300 MiB", head(b"/up.php", b"Content-Type: " + FORM_TYPE,
                                      b"Content-Encoding: gzip",
                                      b"Content-Length: %d" % len(bomb)), [bomb], 415),
        ("gzip, chunked", head(b"/generator/prepare.php", b"Content-Encoding: gzip",
                               b"Transfer-Encoding: chunked"), chunked([bomb]), 415),
        ("no length: no body is taken", head(b"/up.php", b"Content-Type: " + FORM_TYPE),
         [PART_HEAD, *filler(4 * MIB)], 400),
        ("transfer coding other than chunked", head(b"/up.php", b"Transfer-Encoding: gzip"),
         [bomb], 501),
        ("length and chunked at once", head(b"/up.php", b"Content-Length: 10",
                                            b"Transfer-Encoding: chunked"),
         chunked(filler(big)), 400),
        ("two lengths", head(b"/up.php", b"Content-Length: 10", b"Content-Length: 99999999"),
         filler(big), 400),
        # The engine ends a chunk line that overflows its buffer with 500.
        ("endless chunk extension", head(b"/up.php", b"Content-Type: " + FORM_TYPE,
                                         b"Transfer-Encoding: chunked"),
         [b"10;x=", *filler(big)], 500),
        ("header line of 1 MiB", b"GET / HTTP/1.1\r\nX-Big: ", filler(MIB), 431),
        ("a million headers", b"GET / HTTP/1.1\r\n",
         (b"X-A: b\r\n" * 100000 for _ in range(10)), 431),
        ("request line of 1 MiB", b"GET /", filler(MIB), 414),
    ]


def main():
    server = Server(sys.argv[1], "--max-body", str(LIMIT))
    try:
        # The first upload loads what any upload needs; the bound is on what an attack adds.
        assert upload(server.port, png())[0] == 200
        baseline = server.peak_memory()
        rows = []
        for name, request_head, pieces, expected in attacks():
            status, _, seconds = exchange(server.port, request_head, pieces)
            grown = server.peak_memory() - baseline
            stored = len(server.stored_images())
            good = (status == expected and seconds < TIME_BOUND and grown < MEMORY_BOUND and
                    stored == 1)
            rows.append([name, status, expected, "%.1f s" % seconds,
                         "%.1f MiB" % (grown / MIB), stored, "ok" if good else "FAILED"])
        passed = report(rows, ["attack", "status", "expected", "time", "peak grown",
                               "images", "result"])

        # Nothing was stored under the page id, and the service still works normally.
        after = [get(server.port, "/generator/?id=" + PAGE_ID)[0], upload(server.port, png(9))[0],
                 prepare(server.port), get(server.port, "/generator/?id=" + PAGE_ID)[0]]
        print("afterwards: page before, upload, submission, page:", after)
        passed = passed and after == [404, 200, 200, 200]
    finally:
        server.stop()
    return 0 if passed and large_bodies_do_not_pile_up(sys.argv[1]) else 1


def large_bodies_do_not_pile_up(binary):
    """Five 30 MiB uploads in turn, each on its own connection and so its own worker thread:
    the memory of one is returned before the next, so the peak stays that of one."""
    server = Server(binary)
    try:
        body = PART_HEAD + bytes(30 * MIB) + b"\r\n--" + BOUNDARY + b"--\r\n"
        request_head = head(b"/up.php", b"Content-Type: " + FORM_TYPE,
                            b"Content-Length: %d" % len(body))
        peaks = []
        for _ in range(5):
            exchange(server.port, request_head, [body])
            peaks.append(server.peak_memory())
    finally:
        server.stop()
    grown = peaks[-1] - peaks[0]
    print("peak after each of five 30 MiB uploads: %s MiB"
          % ", ".join("%.0f" % (peak / MIB) for peak in peaks))
    return grown < 16 * MIB


if __name__ == "__main__":
    sys.exit(main())
