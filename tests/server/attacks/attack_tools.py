#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Debian's slowhttptest in its slowloris, slow-body and slow-read modes, and 1000 idle keep-alive
connections, each from 127.0.0.1 against the real service, directly and through the shipped nginx
site: meanwhile a normal upload and page view from 127.0.0.2 are each answered within 1 s, and
the service's resident memory stays under 200 MB. Then one request for 2000 ranges of a 1 MB
image is answered within 0.1 s and adds under 5 MB.
Usage: attack_tools.py SERVER_BINARY SITE_CONF"""
import re
import resource
import socket
import subprocess
import sys
import threading
import time

from httpclients import (PAGE_ID, Server, connect, get, png, prepare, read_reply, report,
                         resident_mb, upload)
from nginx_front import Nginx, free_port

ANSWER_BOUND = 1.0
MEMORY_BOUND_MB = 200
RANGE_SECONDS = 0.1
RANGE_GROWTH_MB = 5
ATTACK_SECONDS = 20
NORMAL = "127.0.0.2"
COUNTS = re.compile(r"(initializing|pending|connected|error|closed):\s+(\d+)")
COLOURS = re.compile(r"\x1b\[[0-9;]*m")


def slowhttptest(mode, connections, url, extra):
    """slowhttptest in `mode` towards url; its connections come from 127.0.0.1."""
    return ["slowhttptest", mode, "-c", str(connections), "-r", "1000", "-l",
            str(ATTACK_SECONDS), "-p", "3", "-u", url, *extra]


def modes(image):
    """(name, connections, the slowhttptest command for a base URL, or None for idle clients)."""
    return [
        ("slowloris", 3000, lambda base: slowhttptest(
            "-H", 3000, base + "/generator/?id=" + PAGE_ID, ["-i", "5", "-x", "24"])),
        ("slow body", 3000, lambda base: slowhttptest(
            "-B", 3000, base + "/generator/prepare.php", ["-i", "5", "-s", "100000", "-x", "10"])),
        ("slow read of a 30 MB image", 300, lambda base: slowhttptest(
            "-X", 300, base + image, ["-n", "5", "-w", "512", "-y", "1024", "-z", "32"])),
        ("idle keep-alive", 1000, None),
    ]


class Attack:
    """One row's attacker, started at once; wait() returns when every connection was tried."""

    def __init__(self, command, connections, port):
        self.connections = connections
        self.tried = 0
        self.sockets = []
        self.stop = threading.Event()
        if command:
            self.process = subprocess.Popen(command, stdout=subprocess.PIPE,
                                            stderr=subprocess.STDOUT, text=True,
                                            errors="replace")
            self.reader = threading.Thread(target=self.read_counts)
        else:
            self.process = None
            self.reader = threading.Thread(target=self.idle_clients, args=(port,))
        self.reader.start()

    def read_counts(self):
        counts = {}
        for line in self.process.stdout:
            for name, value in COUNTS.findall(COLOURS.sub("", line)):
                counts[name] = int(value)
            self.tried = max(self.tried, counts.get("connected", 0) + counts.get("closed", 0) +
                             counts.get("error", 0))

    def idle_clients(self, port):
        for _ in range(self.connections):
            if self.stop.is_set():
                break
            try:
                sock = connect(port, timeout=10)
                sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                read_reply(sock)
                self.sockets.append(sock)
            except OSError:
                pass
            self.tried += 1

    def wait(self, seconds=60):
        deadline = time.monotonic() + seconds
        while self.tried < self.connections and time.monotonic() < deadline:
            if self.process and self.process.poll() is not None:
                break
            time.sleep(0.2)
        return self.tried

    def end(self):
        self.stop.set()
        if self.process:
            self.process.terminate()
            self.process.wait(60)
        self.reader.join()
        for sock in self.sockets:
            sock.close()


def normal_requests(port):
    """(name, good, seconds) of a page view and an upload from the second address."""
    status, page_seconds = get(port, "/generator/?id=" + PAGE_ID, source=NORMAL)
    started = time.monotonic()
    uploaded, link = upload(port, png(), source=NORMAL)
    return [("page view", status == 200, page_seconds),
            ("upload", uploaded == 200 and bool(link), time.monotonic() - started)]


def run_row(rows, target, name, connections, command, port, server):
    peak = [resident_mb(server.process.pid)]
    sampling = threading.Event()

    def sample():
        while not sampling.wait(0.2):
            peak[0] = max(peak[0], resident_mb(server.process.pid))
    sampler = threading.Thread(target=sample)
    sampler.start()
    attack = Attack(command("http://127.0.0.1:%d" % port) if command else None, connections,
                    port)
    try:
        tried = attack.wait()
        for request, good, seconds in normal_requests(port):
            rows.append([target, name, "%d tried" % tried, request, "%.3f s" % seconds, "",
                         "ok" if good and seconds < ANSWER_BOUND else "FAILED"])
    finally:
        attack.end()
        sampling.set()
        sampler.join()
    rows.append([target, name, "", "service memory", "", "%d MB" % peak[0],
                 "ok" if peak[0] < MEMORY_BOUND_MB else "FAILED"])


def many_ranges(rows, port, image, server):
    before = resident_mb(server.process.pid)
    sock = connect(port, NORMAL)
    started = time.monotonic()
    sock.sendall(b"GET " + image.encode() + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                 b"Range: bytes=0-" + b",0-" * 1999 + b"\r\n\r\n")
    status, _, body = read_reply(sock)
    seconds = time.monotonic() - started
    sock.close()
    grown = resident_mb(server.process.pid) - before
    good = status == 200 and len(body) > 1000000 and seconds < RANGE_SECONDS and \
        grown < RANGE_GROWTH_MB
    rows.append(["direct", "2000 ranges of a 1 MB image", "", "status %d" % status,
                 "%.3f s" % seconds, "+%d MB" % grown, "ok" if good else "FAILED"])


def main():
    # 3000 connections of the attacker and as many of the service's, in one process group.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 16384)), hard))
    nginx_port = free_port()
    server = Server(sys.argv[1], "--public-url", "http://127.0.0.1:%d" % nginx_port)
    nginx = None
    rows = []
    try:
        assert prepare(server.port) == 200
        _, large = upload(server.port, png(3200, 3200, noise=True))
        _, small = upload(server.port, png(580, 580, noise=True))
        large = large[large.index("/i/"):]
        small = small[small.index("/i/"):]
        nginx = Nginx(sys.argv[2], nginx_port, server.port, server.images_folder())
        for target, port in (("direct", server.port), ("nginx", nginx.port)):
            for name, connections, command in modes(large):
                run_row(rows, target, name, connections, command, port, server)
        many_ranges(rows, server.port, small, server)
    finally:
        if nginx:
            nginx.stop()
        server.stop()
    return 0 if report(rows, ["to", "attack", "connections", "request", "time", "memory",
                              "result"]) else 1


if __name__ == "__main__":
    sys.exit(main())
