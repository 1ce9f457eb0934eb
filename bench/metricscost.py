#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What a /metrics scrape costs with much stored (not part of the tests): a data folder whose
descriptions file, in the layout the service wrote before it kept its totals, holds 150 versions
of 4 MiB (600 MiB); the service's start on it (the totals are counted then, once), the time of
5 scrapes one after another, and another client's page views while scrapes run back to back
(p95 and slowest). Usage: bench/metricscost.py SERVER_BINARY"""
import http.client
import os
import sqlite3
import sys
import tempfile
import threading
import time

from serverprocess import start_service

VERSIONS = 150
VERSION_BYTES = 4 * 1024 * 1024


def fill(folder):
    os.makedirs(os.path.join(folder, "images"))
    db = sqlite3.connect(os.path.join(folder, "descriptions.sqlite"))
    db.executescript("PRAGMA journal_mode=WAL;"
                     "CREATE TABLE description_versions ("
                     " id TEXT NOT NULL, version INTEGER NOT NULL,"
                     " mi TEXT NOT NULL, th TEXT NOT NULL, fn TEXT NOT NULL, sc TEXT NOT NULL,"
                     " created INTEGER NOT NULL, sender BLOB, PRIMARY KEY (id, version));"
                     "CREATE INDEX description_versions_by_sender"
                     " ON description_versions (id, sender, version);"
                     "CREATE TABLE sender_key (key BLOB NOT NULL);"
                     "INSERT INTO sender_key VALUES (randomblob(32));"
                     "PRAGMA user_version = 2;")
    now = int(time.time())
    for n in range(VERSIONS):
        report = ("General\nComplete name : /films/%d.mkv\n" % n).ljust(VERSION_BYTES, "x")
        db.execute("INSERT INTO description_versions VALUES (?, 1, ?, '', 'f.mkv', '', ?, NULL)",
                   ("%032x" % n, report, now))
    db.execute("INSERT INTO description_versions VALUES (?, 1, 'Complete name : a.mkv', '',"
               " 'a.mkv', '', ?, NULL)", ("%032x" % 999999, now))
    db.commit()
    db.close()


def get(port, path, source="127.0.0.1"):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=300,
                                            source_address=(source, 0))
    start = time.monotonic()
    connection.request("GET", path)
    response = connection.getresponse()
    body = response.read()
    connection.close()
    return time.monotonic() - start, response.status, body


def main():
    binary = sys.argv[1]
    with tempfile.TemporaryDirectory() as folder:
        fill(folder)
        started = time.monotonic()
        server, port = start_service(binary, folder)
        try:
            print("start on 600 MiB: %.2f s" % (time.monotonic() - started))
            scrapes = sorted(get(port, "/metrics")[0] for _ in range(5))
            print("scrape: median %.3f s, slowest %.3f s" % (scrapes[2], scrapes[-1]))
            _, _, text = get(port, "/metrics")
            print([line for line in text.decode().splitlines()
                   if line.startswith('opisgen_stored_bytes{store="descriptions"}')][0])
            done = threading.Event()

            def scrape():
                while not done.is_set():
                    get(port, "/metrics")
            scraper = threading.Thread(target=scrape)
            scraper.start()
            views = sorted(get(port, "/generator/?id=%032x" % 999999, "127.0.0.2")[0]
                           for _ in range(40))
            done.set()
            scraper.join()
            print("page views while scraping: p95 %.3f s, slowest %.3f s" %
                  (views[37], views[-1]))
        finally:
            server.terminate()
            server.wait(timeout=30)


if __name__ == "__main__":
    main()
