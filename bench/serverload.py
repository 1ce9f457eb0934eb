#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Load for scripts/bench-server against one address of the service.

serverload.py PORT uploads COUNT CLIENTS   posts COUNT distinct PNGs, CLIENTS at once, and prints
                                            "uploads/s FAILED"
serverload.py PORT submit ID FILES          stores one description of FILES files' reports
serverload.py PORT image                    uploads one PNG of about 1 MB and prints its path
serverload.py PORT contention ID SECONDS    16 connections upload 1 MB PNGs at full speed from
                                            127.0.0.1 while one client at 127.0.0.2 views page ID
                                            on a kept-alive connection; prints "p50 p99 views
                                            failed-views uploads/s"
"""
import http.client
import os
import struct
import sys
import threading
import time
import uuid
import zlib


def png(width, height, seed):
    """A valid PNG that no other seed gives: noise rows, so it compresses like a real frame."""
    rows = bytearray()
    noise = os.urandom(width * 3)
    for y in range(height):
        rows += b"\x00" + bytes((b + y + seed) & 0xFF for b in noise[: width * 3 // 4])
        rows += seed.to_bytes(4, "big") * ((width * 3 - width * 3 // 4) // 4)
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))


def form(image):
    boundary = uuid.uuid4().hex.encode()
    body = (b"--" + boundary + b"\r\nContent-Disposition: form-data; name=\"file_0\"; "
            b"filename=\"thumbs.png\"\r\nContent-Type: image/png\r\n\r\n" + image + b"\r\n--" +
            boundary + b"\r\nContent-Disposition: form-data; name=\"uptype\"\r\n\r\nfile\r\n--" +
            boundary + b"--\r\n")
    return boundary, body


def uploads(port, count, clients):
    # Each width is 4-aligned so the filler rows line up; made before the clock starts.
    bodies = [form(png(480, 270, seed)) for seed in range(count)]
    failed = []
    lock = threading.Lock()
    next_index = [0]

    def client():
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        while True:
            with lock:
                index = next_index[0]
                next_index[0] += 1
            if index >= count:
                break
            boundary, body = bodies[index]
            try:
                connection.request("POST", "/up.php", body=body, headers={
                    "Content-Type": "multipart/form-data; boundary=" + boundary.decode()})
                response = connection.getresponse()
                response.read()
                ok = response.status == 200
            except OSError:
                ok = False
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
            if not ok:
                with lock:
                    failed.append(index)

    start = time.monotonic()
    threads = [threading.Thread(target=client) for _ in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    elapsed = time.monotonic() - start
    print("%.1f %d" % ((count - len(failed)) / elapsed, len(failed)))


def submit(port, page_id, files):
    report = "General\nComplete name : video.mkv\nFormat : Matroska\n" + "x : y\n" * 150
    fields = {
        "id": page_id,
        "mi": "{splitter}".join([report] * files),
        "th": ";".join("http://127.0.0.1/i/%064x.png" % n for n in range(files)),
        "fn": "video.mkv",
        "sc": ";".join("http://127.0.0.1/i/%064x.jpg" % n for n in range(3)),
    }
    from urllib.parse import urlencode
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    connection.request("POST", "/generator/prepare.php", body=urlencode(fields),
                       headers={"Content-Type": "application/x-www-form-urlencoded"})
    response = connection.getresponse()
    response.read()
    sys.exit(0 if response.status == 200 else 1)


def image(port):
    """A PNG of random pixels, so that it stays about as large as its pixels: 580 x 580 x 3."""
    rows = b"".join(b"\x00" + os.urandom(580 * 3) for _ in range(580))
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    header = struct.pack(">IIBBBBB", 580, 580, 8, 2, 0, 0, 0)
    data = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 1)) +
            chunk(b"IEND", b""))
    boundary, body = form(data)
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    connection.request("POST", "/up.php", body=body, headers={
        "Content-Type": "multipart/form-data; boundary=" + boundary.decode()})
    reply = connection.getresponse().read()
    import re
    link = re.search(rb'value="[^"]*(/i/[^"]+)">', reply)
    if not link:
        sys.exit(1)
    print(link.group(1).decode())


def sheet_forms(count):
    """Forms of distinct PNGs of about 1 MB, as a sheet weighs: one set of random pixels, told
    apart by a text chunk, so that making them costs nothing while the clock runs."""
    rows = b"".join(b"\x00" + os.urandom(600 * 3) for _ in range(560))
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    head = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 600, 560, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows, 1)))
    return [form(head + chunk(b"tEXt", b"Comment\x00%d" % n) + chunk(b"IEND", b""))
            for n in range(count)]


def contention(port, page_id, seconds):
    forms = sheet_forms(64)
    stop = threading.Event()
    uploaded = [0]
    lock = threading.Lock()

    def uploader(first):
        index = first
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        while not stop.is_set():
            boundary, body = forms[index % len(forms)]
            index += 16
            try:
                connection.request("POST", "/up.php", body=body, headers={
                    "Content-Type": "multipart/form-data; boundary=" + boundary.decode()})
                response = connection.getresponse()
                response.read()
                if response.status == 200:
                    with lock:
                        uploaded[0] += 1
                if response.getheader("Connection", "").lower() == "close":
                    connection.close()
            except OSError:
                connection.close()
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)

    def viewer():
        return http.client.HTTPConnection("127.0.0.1", port, timeout=60,
                                          source_address=("127.0.0.2", 0))

    threads = [threading.Thread(target=uploader, args=(n,)) for n in range(16)]
    for thread in threads:
        thread.start()
    time.sleep(1)
    times = []
    failed = 0
    connection = viewer()
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        began = time.monotonic()
        try:
            connection.request("GET", "/generator/?id=" + page_id)
            response = connection.getresponse()
            response.read()
            if response.status != 200:
                failed += 1
        except OSError:
            failed += 1
            connection.close()
            connection = viewer()
        times.append(time.monotonic() - began)
    elapsed = time.monotonic() - start
    stop.set()
    for thread in threads:
        thread.join()
    times.sort()
    print("%.3f %.3f %d %d %.1f" % (times[len(times) // 2], times[int(len(times) * 0.99)],
                                    len(times), failed, uploaded[0] / (elapsed + 1)))


def main():
    port = int(sys.argv[1])
    if sys.argv[2] == "uploads":
        uploads(port, int(sys.argv[3]), int(sys.argv[4]))
    elif sys.argv[2] == "image":
        image(port)
    elif sys.argv[2] == "contention":
        contention(port, sys.argv[3], float(sys.argv[4]))
    else:
        submit(port, sys.argv[3], int(sys.argv[4]))


if __name__ == "__main__":
    main()
