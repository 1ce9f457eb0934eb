#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The service's own concurrency under hostile and heavy clients, against the real process: a
large chunked upload refused while its image is being written, many uploads at once in every
framing and piece size over and under the limit, and a stop while pages and uploads are under
way. Each row says what every client got. Usage: concurrency.py SERVER_BINARY"""
import os
import resource
import signal
import sys
import threading
import time

from concurrent_uploads import form_body
from httpclients import (BOUNDARY, PAGE_ID, Server, connect, exchange, png, read_by_server,
                         read_reply, report, wait_until)

MIB = 1 << 20
FORM_TYPE = b"multipart/form-data; boundary=" + BOUNDARY
PART_HEAD = (b"--" + BOUNDARY + b"\r\nContent-Disposition: form-data; name=\"file_0\"; "
             b"filename=\"thumbs.png\"\r\nContent-Type: image/png\r\n\r\n")


def upload_head(framing, length=0):
    return (b"POST /up.php HTTP/1.1\r\nHost: x\r\nContent-Type: " + FORM_TYPE + b"\r\n" +
            (b"Transfer-Encoding: chunked\r\n" if framing == "chunked"
             else b"Content-Length: %d\r\n" % length) + b"Connection: close\r\n\r\n")


def pieces_of(data, size, framing):
    pieces = [data[i:i + size] for i in range(0, len(data), size)]
    if framing == "chunked":
        pieces = [b"%x\r\n" % len(piece) + piece + b"\r\n" for piece in pieces] + [b"0\r\n\r\n"]
    return pieces


def oversized_form(total):
    """A form whose image starts as a valid PNG and goes on for `total` bytes, so that the
    service writes it to its file while it comes."""
    data = PART_HEAD + png(64, 64, noise=True)
    return data + os.urandom(total - len(data))


def sent_whole_first(port, head, pieces):
    """A client that sends its whole request before it reads anything: (status, seconds)."""
    started = time.monotonic()
    sock = connect(port)
    try:
        sock.sendall(head)
        for piece in pieces:
            sock.sendall(piece)
    except OSError:
        pass
    status, _, _ = read_reply(sock)
    sock.close()
    return status, time.monotonic() - started


def large_chunked_rows(binary, attempts):
    """36 MiB in 1 MiB chunks against the default 32 MiB limit, `attempts` times on one service,
    by a client that reads while it sends, then by one that reads only once it has sent
    everything."""
    server = Server(binary)
    rows = []
    try:
        body = pieces_of(oversized_form(36 * MIB), MIB, "chunked")
        for attempt in range(attempts):
            status, _, seconds = exchange(server.port, upload_head("chunked"), body)
            rows.append(["chunked 36 MiB upload, read while sending (%d)" % (attempt + 1),
                         status, 413, "%.1f s" % seconds, server.process.poll() is None])
        status, seconds = sent_whole_first(server.port, upload_head("chunked"), body)
        rows.append(["chunked 36 MiB upload, sent whole before reading", status, 413,
                     "%.1f s" % seconds, server.process.poll() is None])
        stored = server.stored_images()
    finally:
        alive = server.process.poll() is None
        server.stop()
    return [row + ["ok" if row[1] == row[2] and row[4] and alive and not stored else "FAILED"]
            for row in rows]


def many_uploads_row(binary):
    """48 uploads at once from 16 threads, chunked and with a length, in pieces of 1 byte to
    1 MiB, under and over a 256 KiB limit: each gets 200 or 413, every 200's image is stored."""
    limit = 256 * 1024
    server = Server(binary, "--max-body", str(limit))
    results = []
    lock = threading.Lock()
    plans = []
    for index in range(48):
        framing = ("chunked", "length")[index % 2]
        piece = (1, 7, 4096, 65536, 200000, MIB)[index % 6]
        over = index % 3 == 0
        # Pieces of one and seven bytes go with small bodies under the limit, so that the row
        # takes seconds.
        size = limit + 64 * 1024 if over else (200 * 1024 if piece >= 4096 else 20 * 1024)
        plans.append((framing, piece, over, size))
    try:
        def run(plan):
            framing, piece, over, size = plan
            image = png(256, max(1, (size - 4096) // 800), noise=True)[:size]
            data = form_body(BOUNDARY, image, b"thumbs.png", b"image/png")
            if over:
                data = oversized_form(size)
            pieces = pieces_of(data, piece, framing)
            # One-byte pieces go as a few sends, the server still reads them as they come.
            if piece < 4096:
                pieces = [b"".join(pieces[i:i + 2048]) for i in range(0, len(pieces), 2048)]
            status, _, _ = exchange(server.port, upload_head(framing, len(data)), pieces)
            with lock:
                results.append((plan, status))

        threads = [threading.Thread(target=lambda chunk=plans[i::16]: [run(p) for p in chunk])
                   for i in range(16)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        alive = server.process.poll() is None
        wrong = [(plan, status) for plan, status in results
                 if status != (413 if plan[2] else 200)]
        stored = len(server.stored_images())
    finally:
        server.stop()
    expected_stored = sum(1 for plan in plans if not plan[2])
    good = alive and not wrong and len(results) == len(plans) and stored == expected_stored
    if wrong:
        print("wrong answers (framing, piece, over, size), status:", wrong[:8])
    return [["48 uploads at once, pieces of 1 B to 1 MiB", "%d wrong" % len(wrong), "0 wrong",
             "%d stored" % stored, alive, "ok" if good else "FAILED"]]


def read_page(sock, first):
    """Reads the rest of a chunked page whose head and first bytes are in `first`: whether it
    came whole (its last chunk read)."""
    data = first
    try:
        while not data.endswith(b"\r\n0\r\n\r\n"):
            piece = sock.recv(1 << 16)
            if not piece:
                return False
            data += piece
    except OSError:
        return False
    return True


def stop_row(binary):
    """SIGTERM while 6 clients are each part way through a 2 MB page and 4 are part way through
    an upload: every page comes whole, every upload gets 200 and its image stays, and the
    service ends with 0."""
    server = Server(binary)
    try:
        report_text = os.urandom(500 * 1000).hex()
        body = ("mi=" + report_text + "&th=&fn=a.mkv&sc=&id=" + PAGE_ID).encode()
        status, _, _ = exchange(server.port, b"POST /generator/prepare.php HTTP/1.1\r\nHost: x\r\n"
                                b"Content-Type: application/x-www-form-urlencoded\r\n"
                                b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body),
                                [body])
        assert status == 200, status
        begun = threading.Barrier(6 + 4 + 1)
        signalled = threading.Event()
        pages_whole = []
        statuses = []
        upload_ports = []
        lock = threading.Lock()

        def reader():
            sock = connect(server.port)
            sock.sendall(b"GET /generator/?id=" + PAGE_ID.encode() +
                         b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            first = sock.recv(4096)
            begun.wait()
            signalled.wait()
            whole = read_page(sock, first)
            sock.close()
            with lock:
                pages_whole.append(whole)

        def uploader(index):
            data = form_body(BOUNDARY, png(64, 64 + index, noise=True), b"thumbs.png",
                             b"image/png")
            sock = connect(server.port)
            sock.sendall(upload_head("length", len(data)) + data[:len(data) // 2])
            with lock:
                upload_ports.append(sock.getsockname()[1])
            begun.wait()
            signalled.wait()
            try:
                sock.sendall(data[len(data) // 2:])
            except OSError:
                pass
            status = read_reply(sock)[0]
            sock.close()
            with lock:
                statuses.append(status)

        threads = ([threading.Thread(target=reader) for _ in range(6)] +
                   [threading.Thread(target=uploader, args=(i,)) for i in range(4)])
        for thread in threads:
            thread.start()
        begun.wait()
        # The uploads' heads and first halves are in before the stop.
        wait_until(lambda: read_by_server(server.port, upload_ports), "the uploads were read")
        server.process.send_signal(signal.SIGTERM)
        signalled.set()
        for thread in threads:
            thread.join()
        code = server.process.wait(30)
        stored = len(server.stored_images())
    finally:
        if server.process.poll() is None:
            server.process.kill()
        server.folder.cleanup()
    good = pages_whole == [True] * 6 and statuses == [200] * 4 and stored == 4 and code == 0
    return [["SIGTERM during 6 pages and 4 uploads",
             "%d/6 pages whole, uploads %s" % (sum(pages_whole), statuses),
             "6/6 whole, 4 × 200", "%d stored, exit %d" % (stored, code), True,
             "ok" if good else "FAILED"]]


def lingering_flood_row(binary):
    """One address opens 500 connections a second for 3 s, each an upload refused before its
    body (it names no form boundary), and holds them while the service drops what they send;
    meanwhile another address asks for a page every 20 ms. With 1024 descriptors, the service
    keeps that address within its 64 connections, stays below 1000 descriptors, and answers
    every request of the other."""
    server = Server(binary, wrapper=["prlimit", "--nofile=1024:1024", "--"])
    stop = threading.Event()
    peak = [0, 0]
    answers = []
    held = []
    try:
        def sample():
            folder = "/proc/%d/fd" % server.process.pid
            while not stop.is_set():
                try:
                    peak[0] = max(peak[0], len(os.listdir(folder)))
                except OSError:
                    pass
                queues = tcp_connections(server.port, "127.0.0.1")
                peak[1] = max(peak[1], queues)
                time.sleep(0.02)

        def other():
            while not stop.is_set():
                status, _, _ = exchange(server.port, b"GET / HTTP/1.1\r\nHost: x\r\n"
                                        b"Connection: close\r\n\r\n", source="127.0.0.2")
                answers.append(status)
                time.sleep(0.02)

        threads = [threading.Thread(target=sample), threading.Thread(target=other)]
        for thread in threads:
            thread.start()
        head = (b"POST /up.php HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
                b"Content-Length: %d\r\n\r\n" % MIB)
        started = time.monotonic()
        while time.monotonic() - started < 3:
            try:
                sock = connect(server.port, timeout=1)
                sock.setblocking(False)
                sock.send(head + bytes(65536))
                held.append(sock)
            except OSError:
                pass
            time.sleep(0.002)
        stop.set()
        for thread in threads:
            thread.join()
        alive = server.process.poll() is None
    finally:
        for sock in held:
            sock.close()
        server.stop()
    good = alive and peak[1] <= 64 + 16 and peak[0] < 1000 and answers and all(a == 200 for a in answers)
    return [["lingering flood from one address, 1024 descriptors",
             "%d held, %d descriptors" % (peak[1], peak[0]), "<= 64 (+16), < 1000",
             "%d/%d others answered" % (sum(1 for a in answers if a == 200), len(answers)),
             alive, "ok" if good else "FAILED"]]


def tcp_connections(port, address):
    """How many established connections from `address` the service holds on its port: those on
    the service's side less those still waiting in its listen queue, which the service has not
    taken yet (a loaded machine lets the queue grow while the acceptor waits for a core)."""
    local = "%s:%04X" % ("0100007F", port)
    peer = "".join("%02X" % int(part) for part in reversed(address.split("."))) + ":"
    count = 0
    queued = 0
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if fields[1] != local:
                continue
            if fields[3] == "0A":
                # A listening socket's receive queue is the length of its accept queue.
                queued = int(fields[4].split(":")[1], 16)
            elif fields[3] == "01" and fields[2].startswith(peer):
                count += 1
    return max(0, count - queued)


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 16384)), hard))
    binary = sys.argv[1]
    # Under ThreadSanitizer the service runs many times slower: the large upload is sent once,
    # and the stop, whose grace is wall-clock time, is left to the plain build.
    sanitized = "TSAN_OPTIONS" in os.environ
    rows = large_chunked_rows(binary, 1 if sanitized else 3) + many_uploads_row(binary)
    if not sanitized:
        rows += stop_row(binary)
    rows += lingering_flood_row(binary)
    passed = report(rows, ["attack", "status", "expected", "time / result", "alive", "result"])
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
