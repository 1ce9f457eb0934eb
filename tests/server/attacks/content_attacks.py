#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Starts opisgen-server on a free loopback port with its own data folder and sends it the
content attacks of a hostile client: huge or trailing images, forms of separators and of
distinct keys, over-cap fields, views of the largest page the limits allow and of a description of
the most entries a form holds, alone and in parallel, and beside them another client's views. Each row says what status it expects and bounds its time and the service's peak memory
(VmHWM, reset before each row); the measured figures are printed. Usage: content_attacks.py
SERVER_BINARY"""
import http.client
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import zlib

from concurrent_uploads import form_body
from httpclients import parallel

PAGE_ID = "00112233445566778899aabbccddeeff"
ENTRIES_ID = "0123456789abcdef0123456789abcdef"
SMALL_ID = "fedcba9876543210fedcba9876543210"
MIB = 1024 * 1024


def png(width, height, bit_depth=8, colour=0, trailing=b""):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))
    channels = {0: 1, 2: 3, 6: 4}[colour]
    row = b"\0" * (1 + width * channels * bit_depth // 8)
    compressor = zlib.compressobj(9)
    idat = b"".join(compressor.compress(row) for _ in range(height)) + compressor.flush()
    header = struct.pack(">IIBBBBB", width, height, bit_depth, colour, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", idat) +
            chunk(b"IEND", b"") + trailing)


def upload(port, image):
    boundary = b"attack-boundary-0123456789"
    return request(port, "POST", "/up.php", form_body(boundary, image, b"a.png", b"image/png"),
                   "multipart/form-data; boundary=" + boundary.decode())


def prepare(port, body):
    return request(port, "POST", "/generator/prepare.php", body,
                   "application/x-www-form-urlencoded")


def request(port, method, path, body=None, content_type=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    headers = {"Content-Type": content_type} if content_type else {}
    connection.request(method, path, body=body, headers=headers)
    response = connection.getresponse()
    size = len(response.read())
    connection.close()
    return response.status, size


def largest_description():
    def field(name, value):
        return name + "=" + urllib.parse.quote(value, safe="")
    # Quotes and angle brackets grow sixfold and fourfold when escaped: the costliest page.
    report = "Complete name : " + '"' * (2 * MIB - 100) + "\n"
    return "&".join([
        field("mi", report + "{splitter}" + "<" * (2 * MIB - 100)),
        field("th", "http://h/" + "a" * (64 * 1024 - 20)),
        field("fn", '"' * 1024),
        field("sc", ";".join(["http://h/" + "b" * 200] * 300)),
        "id=" + PAGE_ID]).encode()


def empty_entries_description(page_id):
    """As many empty reports as the reports' cap holds: the most entries a form can carry, none
    with anything to show."""
    return ("mi=" + "%7Bsplitter%7D" * 419_425 + "&th=&fn=&sc=&id=" + page_id).encode()


def views_beside(port, count, view, other_view, other_views=20, slow=3.0):
    """count views of one page at once from 127.0.0.1 while another client (127.0.0.2) views
    another page one after another: the statuses of all, each of the other client's views that
    took over `slow` seconds as -1; prints the other client's p95."""
    times = []

    def other():
        statuses = []
        for _ in range(other_views):
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120,
                                                    source_address=("127.0.0.2", 0))
            start = time.monotonic()
            connection.request("GET", other_view)
            response = connection.getresponse()
            response.read()
            connection.close()
            times.append(time.monotonic() - start)
            statuses.append(response.status if times[-1] <= slow else -1)
        return statuses
    results = [None]
    beside = threading.Thread(target=lambda: results.__setitem__(0, other()))
    beside.start()
    statuses = parallel(count, lambda: request(port, "GET", view))
    beside.join()
    times.sort()
    print(f"     the other client's views: p95 {times[int(0.95 * (len(times) - 1))]:.2f} s, "
          f"slowest {times[-1]:.2f} s", flush=True)
    return statuses + [(status, 0) for status in results[0]]


def rows(port):
    """(name, action, expected statuses, seconds, peak MB). The bodies are made before any row
    runs, so the times are the service's; the time bounds are generous for a loaded machine, the
    figures printed are what counts."""
    largest = largest_description()
    view = "/generator/?id=" + PAGE_ID
    eight_k = png(7680, 4320, colour=2)
    deep_8k = png(7680, 4320, 16, 2)
    deep = png(6324, 6324, 16, 6)
    square = png(5700, 5700, colour=2)
    too_wide = png(40001, 1000)
    trailing = png(64, 64, trailing=b"<?php echo 1; ?>")
    separators = b"&" * (32 * MIB - 1)
    keys = b"&".join(b"k%07d=" % i for i in range(3_000_000))[:32 * MIB - 1]
    over_cap = b"mi=" + b"r" * (4 * MIB + 1) + b"&id=" + PAGE_ID.encode()
    empty_entries = empty_entries_description(ENTRIES_ID)
    empty_view = "/generator/?id=" + ENTRIES_ID
    small = b"mi=Complete%20name%20%3A%20a.mkv&th=&fn=a.mkv&sc=&id=" + SMALL_ID.encode()
    small_view = "/generator/?id=" + SMALL_ID
    return [
        ("8K PNG", lambda: [upload(port, eight_k)], [200], 10, 150),
        ("8K 16-bit RGB PNG", lambda: [upload(port, deep_8k)], [200], 10, 150),
        ("40 MP 16-bit RGBA PNG", lambda: [upload(port, deep)], [415], 10, 150),
        ("four 5700x5700 PNGs at once", lambda: parallel(4, lambda: upload(port, square)),
         [200] * 4, 20, 250),
        ("PNG of 40001 x 1000", lambda: [upload(port, too_wide)], [415], 10, 150),
        ("PNG with bytes after IEND", lambda: [upload(port, trailing)], [415], 10, 150),
        ("32 MiB of &", lambda: [prepare(port, separators)], [400], 10, 150),
        ("32 MiB of distinct keys", lambda: [prepare(port, keys)], [400], 10, 150),
        ("reports over their cap", lambda: [prepare(port, over_cap)], [413], 10, 150),
        ("largest allowed description", lambda: [prepare(port, largest)], [200], 10, 150),
        ("view of the largest page", lambda: [request(port, "GET", view)], [200], 15, 150),
        ("two views in parallel", lambda: parallel(2, lambda: request(port, "GET", view)),
         [200] * 2, 30, 250),
        ("four views in parallel", lambda: parallel(4, lambda: request(port, "GET", view)),
         [200] * 4, 60, 450),
        ("a small description", lambda: [prepare(port, small)], [200], 10, 150),
        ("description of 419,425 empty entries", lambda: [prepare(port, empty_entries)], [200],
         10, 150),
        ("view of the empty entries", lambda: [request(port, "GET", empty_view)], [200], 10, 150),
        ("24 views of the empty entries while another client views a small page",
         lambda: views_beside(port, 24, empty_view, small_view), [200] * 44, 60, 512),
    ]


def memory(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) // 1024
    return 0


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def main():
    binary = sys.argv[1]
    failures = 0
    with tempfile.TemporaryDirectory() as data:
        port = free_port()
        server = subprocess.Popen([binary, "--port", str(port), "--data-dir", data],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            server.stdout.readline()
            for name, action, expected, seconds, peak_mb in rows(port):
                with open(f"/proc/{server.pid}/clear_refs", "w") as clear:
                    clear.write("5")
                start = time.monotonic()
                statuses = [status for status, _ in action()]
                elapsed = time.monotonic() - start
                peak = memory(server.pid, "VmHWM")
                ok = statuses == expected and elapsed < seconds and peak < peak_mb
                failures += not ok
                print(f"{'ok  ' if ok else 'FAIL'} {name}: {statuses}, {elapsed:.2f} s "
                      f"(bound {seconds}), peak {peak} MB (bound {peak_mb})", flush=True)
        finally:
            server.terminate()
            server.wait(timeout=30)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
