#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The view of a page with 10,000 versions against one with 5, and of its oldest versions (not
part of the tests): for each,
a server over a data folder holding only that page, its size, the time of each of N views one
after another (median, 99th percentile and slowest), views per second with 16 connections at
once (wrk, 5 s, when installed) and the server's peak memory (VmHWM) after them.
Usage: bench/versionpages.py SERVER_BINARY [views]"""
import http.client
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

from serverprocess import memory_kib, start_service

PAGE_ID = "0123456789abcdef0123456789abcdef"


def report_of(n):
    """A media report of about 3 KB, as the tool posts one per file."""
    lines = ["General", "Complete name : /films/film %d.mkv" % n, "Format : Matroska"]
    lines += ["Field %d : value %d of a real report line" % (i, i) for i in range(80)]
    return "\n".join(lines)


def fill(folder, versions):
    """A data folder whose descriptions file holds `versions` versions of one 5-file page, as the
    service writes it."""
    os.makedirs(os.path.join(folder, "images"))
    db = sqlite3.connect(os.path.join(folder, "descriptions.sqlite"))
    db.executescript("CREATE TABLE description_versions ("
                     " id TEXT NOT NULL, version INTEGER NOT NULL,"
                     " mi TEXT NOT NULL, th TEXT NOT NULL, fn TEXT NOT NULL, sc TEXT NOT NULL,"
                     " created INTEGER NOT NULL, PRIMARY KEY (id, version));"
                     "PRAGMA user_version = 1;")
    mi = "{splitter}".join(report_of(n) for n in range(5))
    th = ";".join("http://127.0.0.1:8765/i/%064x.png" % n for n in range(5))
    sc = ";".join("http://127.0.0.1:8765/i/%064x.png" % (100 + n) for n in range(3))
    start = int(time.time()) - versions * 60
    db.executemany("INSERT INTO description_versions VALUES (?, ?, ?, ?, ?, ?, ?)",
                   ((PAGE_ID, v, mi, th, "film 0.mkv", sc, start + v * 60)
                    for v in range(1, versions + 1)))
    db.commit()
    db.close()


def measure(binary, versions, views, target):
    with tempfile.TemporaryDirectory() as folder:
        fill(folder, versions)
        server, port = start_service(binary, folder)
        try:
            times = []
            size = 0
            for _ in range(views):
                started = time.perf_counter()
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
                connection.request("GET", target)
                reply = connection.getresponse()
                body = reply.read()
                connection.close()
                times.append(time.perf_counter() - started)
                if reply.status != 200:
                    raise RuntimeError("status %d" % reply.status)
                size = len(body)
            times.sort()
            rate = 0.0
            if shutil.which("wrk"):
                out = subprocess.run(["wrk", "-t2", "-c16", "-d5s",
                                      "http://127.0.0.1:%d%s" % (port, target)],
                                     capture_output=True, check=True).stdout.decode()
                rate = float(re.search(r"Requests/sec:\s*([\d.]+)", out).group(1))
            return (size, times[len(times) // 2], times[int(len(times) * 0.99)], times[-1],
                    rate, memory_kib(server.pid, "VmHWM") * 1024)
        finally:
            server.terminate()
            server.wait(60)


def main():
    binary = sys.argv[1]
    views = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    print("versions  page               bytes  median ms  p99 ms  slowest ms  views/s  peak MB")
    page = "/generator/?id=" + PAGE_ID
    for versions, name, target in ((5, "latest", page), (10000, "latest", page),
                                   (10000, "oldest versions", page + "&before=21")):
        size, median, p99, slowest, rate, peak = measure(binary, versions, views, target)
        print("%8d  %-15s  %7d  %9.1f  %6.1f  %10.1f  %7.0f  %7.1f" %
              (versions, name, size, median * 1000, p99 * 1000, slowest * 1000, rate,
               peak / 1e6))


if __name__ == "__main__":
    main()
