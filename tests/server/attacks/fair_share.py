#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""One address against everyone else: images that decode for a second and are then refused,
bodies that stop short of their end, connections held by a few addresses, and a service that
runs out of descriptors. Each row names what the others get meanwhile.
Usage: fair_share.py SERVER_BINARY SITE_CONF"""
import http.client
import resource
import socket
import struct
import subprocess
import sys
import threading
import time
import zlib

from httpclients import (BOUNDARY, PAGE_ID, Server, answers_summary, connect, exchange, get,
                         parallel, png, prepare, read_by_server, read_reply, report, resident_mb,
                         upload, wait_until)
from concurrent_uploads import form_body
from nginx_front import Nginx, free_port

ATTACKER = "127.0.0.1"
NORMAL = "127.0.0.2"
# Asks the service's /metrics, from an address that neither attacks nor is timed.
OPERATOR = "127.0.0.3"
ATTACK_SECONDS = 15
P95_BOUND = 1.0
MAX_BOUND = 3.0
# How long a reader waits for its reply, and the service for its end after SIGTERM.
READ_BOUND = 30
STOP_BOUND = 20
MIB = 1 << 20


def chunk(kind, data, crc=None):
    crc = zlib.crc32(kind + data) & 0xFFFFFFFF if crc is None else crc
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", crc)


def crafted_png(rows_short=0, bad_last_crc=False):
    """An 8K frame at 16 bits per channel, every row decoded before the fault is found: a bad CRC
    on IEND, or compressed data that ends rows_short rows early (all CRCs valid)."""
    width, height = 7680, 4320
    row = b"\x00" * (1 + width * 6)
    data = zlib.compress(row * (height - rows_short), 9)
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 16, 2, 0, 0, 0)) +
            chunk(b"IDAT", data) + chunk(b"IEND", b"", 0xDEADBEEF if bad_last_crc else None))


def metric(port, line_start):
    """The value of the service's /metrics line that starts with line_start, or -1."""
    sock = connect(port, OPERATOR)
    sock.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    status, _, text = read_reply(sock)
    sock.close()
    for line in text.decode().splitlines():
        if status == 200 and line.startswith(line_start + " "):
            return float(line.split()[-1])
    return -1


def attack_reached(port):
    """Whether the crafted images have reached the service: a worker decodes one (besides the one
    answering /metrics), or one was refused."""
    return (metric(port, "opisgen_workers_busy") > 1 or
            metric(port, 'opisgen_refusals_total{reason="bad_image"}') > 0)


def upload_head(length, close=True):
    return (b"POST /up.php HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" +
            BOUNDARY + b"\r\nContent-Length: %d\r\n%s\r\n" %
            (length, b"Connection: close\r\n" if close else b""))


class NormalClient:
    """Page views and uploads from another address, on new and kept-alive connections, until
    stopped: every status and time."""

    def __init__(self, port):
        self.port = port
        self.results = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def kept_alive(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=30,
                                          source_address=(NORMAL, 0))

    def run(self):
        kept = self.kept_alive()
        turn = 0
        while not self.stop.is_set():
            turn += 1
            started = time.monotonic()
            if turn % 4 == 0:
                status = get(self.port, "/generator/?id=" + PAGE_ID, source=NORMAL)[0]
            elif turn % 4 == 1:
                status = upload(self.port, png(200, 150, noise=True), source=NORMAL)[0]
            else:
                try:
                    if turn % 4 == 2:
                        kept.request("GET", "/generator/?id=" + PAGE_ID)
                    else:
                        body = form_body(BOUNDARY, png(200, 150, noise=True), b"a.png",
                                         b"image/png")
                        kept.request("POST", "/up.php", body=body, headers={
                            "Content-Type": "multipart/form-data; boundary=" + BOUNDARY.decode()})
                    response = kept.getresponse()
                    response.read()
                    status = response.status
                except OSError:
                    status = 0
                    kept.close()
                    kept = self.kept_alive()
            self.results.append((status, time.monotonic() - started))
            time.sleep(0.05)

    def end(self):
        self.stop.set()
        self.thread.join()
        return answers_summary(self.results, P95_BOUND, MAX_BOUND)


def crafted_rows(binary, site):
    """48 connections of one address upload crafted images at full speed, directly and through
    the shipped nginx site."""
    rows = []
    variants = [("crafted 8K PNG, bad last CRC", crafted_png(bad_last_crc=True)),
                ("crafted 8K PNG, one row short", crafted_png(rows_short=1))]
    for target in ("direct", "nginx"):
        nginx_port = free_port()
        options = ["--trusted-proxy", "127.0.0.1"] if target == "nginx" else []
        server = Server(binary, *options)
        nginx = None
        try:
            assert prepare(server.port) == 200
            port = server.port
            if target == "nginx":
                nginx = Nginx(site, nginx_port, server.port, server.images_folder())
                port = nginx.port
            for name, image in variants:
                body = form_body(BOUNDARY, image, b"a.png", b"image/png")
                head = upload_head(len(body))
                answers = []
                stop = threading.Event()

                def attacker():
                    while not stop.is_set():
                        whole = []
                        status = exchange(port, head, [body], ATTACKER, sent_whole=whole)[0]
                        answers.append((status, whole[0]))

                attackers = [threading.Thread(target=attacker) for _ in range(48)]
                for thread in attackers:
                    thread.start()
                wait_until(lambda: attack_reached(server.port), "the attack reached the service")
                normal = NormalClient(port)
                time.sleep(ATTACK_SECONDS)
                others, good = normal.end()
                stop.set()
                for thread in attackers:
                    thread.join()
                # A request refused at its head may be cut off while its body still goes out;
                # one that was sent whole must always get its answer.
                unanswered = sum(1 for status, whole in answers if whole and status in (0, 408))
                statuses = sorted(set(status for status, _ in answers))
                rows.append([target, name, others, "%d sent, %s, %d unanswered or 408" %
                             (len(answers), statuses, unanswered),
                             "ok" if good and unanswered == 0 else "FAILED"])
        finally:
            if nginx:
                nginx.stop()
            server.stop()
    return rows


def stalled_bodies_row(binary):
    """24 connections each send 30 MiB of an image part, then a byte every 2 s."""
    server = Server(binary)
    sockets = []
    try:
        piece = b"\x00" * MIB
        head = upload_head(32 * MIB) + (b"--" + BOUNDARY + b"\r\nContent-Disposition: form-data;"
                                        b" name=\"file_0\"; filename=\"a.png\"\r\n\r\n")
        def sender():
            sock = connect(server.port, ATTACKER)
            sockets.append(sock)
            sock.sendall(head)
            for _ in range(30):
                sock.sendall(piece)
        parallel(24, sender)
        peak = 0
        for _ in range(4):
            for sock in sockets:
                try:
                    sock.send(b"\x00")
                except OSError:
                    pass
            time.sleep(2)
            peak = max(peak, resident_mb(server.process.pid))
        status = get(server.port, "/", source=NORMAL)[0]
        return [["direct", "24 bodies of 30 MiB, then a byte every 2 s",
                 "page view %d" % status, "service %d MB" % peak,
                 "ok" if status == 200 and peak <= 256 else "FAILED"]]
    finally:
        for sock in sockets:
            sock.close()
        server.stop()


def declared_heads_row(binary):
    """200 heads declaring 32 MiB each, from four addresses, under a 3 GiB address space."""
    server = Server(binary, wrapper=["prlimit", "--as=%d" % (3 << 30), "--"])
    sockets = []
    try:
        for n in range(200):
            try:
                sock = connect(server.port, "127.0.0.%d" % (10 + n % 4), timeout=5)
                sock.sendall(upload_head(32 * MIB))
                sockets.append(sock)
            except OSError:
                pass
        wait_until(lambda: read_by_server(server.port, client_ports(sockets)),
                   "the service has read every head or closed its connection")
        status = get(server.port, "/", source=NORMAL)[0]
        alive = server.process.poll() is None
        return [["direct", "200 heads declaring 32 MiB, 3 GiB address space",
                 "page view %d" % status, "service %s, %d MB" %
                 ("up" if alive else "gone", resident_mb(server.process.pid) if alive else 0),
                 "ok" if alive and status == 200 else "FAILED"]]
    finally:
        for sock in sockets:
            sock.close()
        server.stop()


def held_connections_row(binary):
    """20 addresses each try to hold 256 idle connections; a new address views a page."""
    server = Server(binary)
    stop = threading.Event()
    held = []
    closed_at_once = [0]
    filled = set()
    lock = threading.Lock()

    def holder(address):
        # (socket, when it was opened); one closed within a second was closed at once, since
        # the service's idle limit is 5 s.
        mine = []
        while not stop.is_set():
            while len(mine) < 256 and not stop.is_set():
                try:
                    sock = connect(server.port, address, timeout=5)
                except OSError:
                    break
                sock.setblocking(False)
                mine.append((sock, time.monotonic()))
            filled.add(address)
            time.sleep(0.5)
            alive = []
            for sock, opened in mine:
                try:
                    if sock.recv(1) == b"":
                        raise ConnectionResetError()
                except BlockingIOError:
                    alive.append((sock, opened))
                    continue
                except OSError:
                    pass
                sock.close()
                if time.monotonic() - opened < 1:
                    with lock:
                        closed_at_once[0] += 1
            mine = alive
        held.extend(sock for sock, _ in mine)

    try:
        holders = [threading.Thread(target=holder, args=("127.0.1.%d" % n,)) for n in range(1, 21)]
        for thread in holders:
            thread.start()
        wait_until(lambda: len(filled) == len(holders),
                   "every address holds what it could open")
        times = []
        statuses = set()
        deadline = time.monotonic() + ATTACK_SECONDS
        while time.monotonic() < deadline:
            status, seconds = get(server.port, "/generator/?id=" + PAGE_ID, source=NORMAL)
            statuses.add(status)
            times.append(seconds)
            time.sleep(0.1)
        stop.set()
        for thread in holders:
            thread.join()
        times.sort()
        p95 = times[int(len(times) * 0.95)]
        return [["direct", "20 addresses hold 256 idle connections each",
                 "%d views %s, p95 %.2f s" % (len(times), sorted(statuses), p95),
                 "%d closed at once" % closed_at_once[0],
                 "ok" if p95 <= P95_BOUND and statuses == {404} and closed_at_once[0] > 0
                 else "FAILED"]]
    finally:
        for sock in held:
            sock.close()
        server.stop()


def client_ports(sockets):
    """The local ports of the sockets, those of closed ones left out."""
    ports = []
    for sock in sockets:
        try:
            ports.append(sock.getsockname()[1])
        except OSError:
            pass
    return ports


def stop_in_time(server, seconds=STOP_BOUND):
    """Stops the service with SIGTERM: the seconds it took, or None when it was still running
    after `seconds` and had to be killed."""
    started = time.monotonic()
    server.process.terminate()
    try:
        server.process.wait(seconds)
        return time.monotonic() - started
    except subprocess.TimeoutExpired:
        server.process.kill()
        server.process.wait()
        return None
    finally:
        server.stop()


def out_of_descriptors_row(binary):
    """880 readers of one image with a hard open-file limit of 1024. Each is answered or closed
    at once, and the service still stops on SIGTERM."""
    server = Server(binary, wrapper=["prlimit", "--nofile=1024:1024", "--"])
    try:
        status, link = upload(server.port, png(580, 580, noise=True))
        assert status == 200
        target = link[link.index("/i/"):].encode()
        # All ask before any reads, so that the service holds every reply's file at once.
        sockets = []
        for n in range(880):
            try:
                sock = connect(server.port, "127.0.2.%d" % (1 + n % 200), timeout=READ_BOUND)
                sock.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                sockets.append(sock)
            except OSError:
                pass
        wait_until(lambda: read_by_server(server.port, client_ports(sockets)),
                   "the service has read every request or closed its connection")
        statuses = [0] * (880 - len(sockets))
        unanswered = [0]
        lock = threading.Lock()

        def reader(sock):
            started = time.monotonic()
            status = read_reply(sock)[0]
            sock.close()
            with lock:
                statuses.append(status)
                # Neither answered nor closed: left waiting until the client gave up.
                if status == 0 and time.monotonic() - started >= READ_BOUND - 1:
                    unanswered[0] += 1

        readers = [threading.Thread(target=reader, args=(sock,)) for sock in sockets]
        for thread in readers:
            thread.start()
        for thread in readers:
            thread.join()
    finally:
        stopped = stop_in_time(server)
    counts = {status: statuses.count(status) for status in sorted(set(statuses))}
    return [["direct", "880 readers of one image, 1024 descriptors",
             "stopped in %.1f s" % stopped if stopped is not None else "did not stop",
             "statuses %s, %d left waiting" % (counts, unanswered[0]),
             "ok" if 404 not in counts and counts.get(200, 0) > 0 and unanswered[0] == 0 and
             stopped is not None else "FAILED"]]


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 16384)), hard))
    binary, site = sys.argv[1], sys.argv[2]
    rows = []
    for row in (lambda: crafted_rows(binary, site), lambda: stalled_bodies_row(binary),
                lambda: declared_heads_row(binary), lambda: held_connections_row(binary),
                lambda: out_of_descriptors_row(binary)):
        # A service that died or stopped answering fails its row; the others still run.
        try:
            rows += row()
        except OSError as error:
            rows.append(["", "", "", "%s: %s" % (type(error).__name__, error), "FAILED"])
    return 0 if report(rows, ["to", "attack", "others meanwhile", "attacker / service",
                              "result"]) else 1


if __name__ == "__main__":
    sys.exit(main())
