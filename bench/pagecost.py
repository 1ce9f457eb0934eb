#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What a view of a page costs the service (not part of the tests): for an ordinary description,
the largest the limits allow and one of the most (empty) entries a form holds, the service's CPU
time and peak memory (VmHWM, reset before each) for one view, then for 24 views at once, while
another client (127.0.0.2) views an ordinary page one after another (its p95 and slowest).
Usage: bench/pagecost.py SERVER_BINARY"""
import http.client
import sys
import tempfile
import threading
import time
import urllib.parse

from serverprocess import cpu_seconds, memory_kib, reset_peak, start_service

MIB = 1024 * 1024


def form(page_id, mi, th="", fn="", sc=""):
    fields = {"mi": mi, "th": th, "fn": fn, "sc": sc, "id": page_id}
    return "&".join(k + "=" + urllib.parse.quote(v, safe="") for k, v in fields.items()).encode()


def descriptions():
    report = ("General\nComplete name : /films/film %d.mkv\nFormat : Matroska\n" +
              "".join("Field %d : value of a real report line\n" % i for i in range(80)))
    return [
        ("ordinary (5 files)", "%032x" % 1,
         form("%032x" % 1, "{splitter}".join(report % n for n in range(5)),
              ";".join("http://127.0.0.1:8765/i/%064x.png" % n for n in range(5)), "film 0.mkv",
              ";".join("http://127.0.0.1:8765/i/%064x.png" % n for n in range(3)))),
        ("largest allowed", "%032x" % 2,
         form("%032x" % 2, "Complete name : " + '"' * (2 * MIB - 100) + "\n{splitter}" +
              "<" * (2 * MIB - 100), "http://h/" + "a" * (64 * 1024 - 20), '"' * 1024,
              ";".join(["http://h/" + "b" * 200] * 300))),
        ("419,425 empty entries", "%032x" % 3, form("%032x" % 3, "{splitter}" * 419_425)),
    ]


def request(port, method, path, body=None, source="127.0.0.1"):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=300,
                                            source_address=(source, 0))
    headers = {"Content-Type": "application/x-www-form-urlencoded"} if body else {}
    connection.request(method, path, body=body, headers=headers)
    response = connection.getresponse()
    response.read()
    connection.close()
    return response.status


def views_at_once(port, path, count, other_path):
    times = []
    done = threading.Event()

    def other():
        while not done.is_set():
            start = time.monotonic()
            request(port, "GET", other_path, source="127.0.0.2")
            times.append(time.monotonic() - start)
    beside = threading.Thread(target=other)
    beside.start()
    threads = [threading.Thread(target=request, args=(port, "GET", path)) for _ in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    done.set()
    beside.join()
    times.sort()
    return times[int(0.95 * (len(times) - 1))], times[-1]


def main():
    binary = sys.argv[1]
    with tempfile.TemporaryDirectory() as folder:
        server, port = start_service(binary, folder, "--quota-per-hour", "0")
        try:
            cases = descriptions()
            for _, _, body in cases:
                assert request(port, "POST", "/generator/prepare.php", body) == 200
            other_path = "/generator/?id=" + cases[0][1]
            print("| description | one view: CPU, peak | 24 at once: peak | other client p95 "
                  "/ slowest |")
            print("|---|---|---|---|")
            for name, page_id, _ in cases:
                path = "/generator/?id=" + page_id
                reset_peak(server.pid)
                before = cpu_seconds(server.pid)
                request(port, "GET", path)
                cpu = cpu_seconds(server.pid) - before
                one = memory_kib(server.pid, "VmHWM") // 1024
                reset_peak(server.pid)
                p95, slowest = views_at_once(port, path, 24, other_path)
                print("| %s | %.2f s, %d MB | %d MB | %.2f s / %.2f s |" %
                      (name, cpu, one, memory_kib(server.pid, "VmHWM") // 1024, p95, slowest), flush=True)
        finally:
            server.terminate()
            server.wait(timeout=30)


if __name__ == "__main__":
    main()
