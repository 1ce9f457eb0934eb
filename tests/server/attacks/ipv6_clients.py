#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Attackers with many IPv6 addresses, in a network namespace of the test's own where fd00:4::/48
is routed locally, so that any of its addresses can connect to the service: one /64 opening 64
connections from each of 70 of its addresses holds at most 64 of the service's connections while
a client on another /64 is served; 16 /64s of one /56 store about four hours' quota together, not
more and not less, and two addresses of one /64 one hour's.
Skips (exit 77) when no network namespace can be made.
Usage: ipv6_clients.py SERVER_BINARY"""
import os
import re
import resource
import socket
import subprocess
import sys
import tempfile
import time

from httpclients import BOUNDARY, parallel, png, read_reply, report, wait_until
from concurrent_uploads import form_body

SKIP = 77
INSIDE = "OPISGEN_IPV6_NAMESPACE"
PREFIX = "fd00:4::/48"
SERVICE = "fd00:4::1"
ADDRESSES = 70
EACH = 64
# The service's cap of one client's connections; what is still on its way to being accepted and
# closed at once may show for a moment on top.
HELD_BOUND = 64 + 16
OTHER_REQUESTS = 56
QUOTA = 1 << 20


def enter_namespace():
    """Runs this script again in a new network namespace; its exit status, or SKIP and why."""
    if os.geteuid() != 0:
        return SKIP, "making a network namespace needs root"
    try:
        done = subprocess.run(["unshare", "--net", sys.executable] + sys.argv,
                              env=dict(os.environ, **{INSIDE: "1"}))
    except OSError as error:
        return SKIP, "unshare cannot run: %s" % error
    return done.returncode, ""


def route_prefix():
    """Loopback up, the prefix delivered locally, and any of its addresses a socket may bind."""
    for command in (["ip", "link", "set", "lo", "up"],
                    ["ip", "-6", "route", "add", "local", PREFIX, "dev", "lo"],
                    ["sysctl", "-qw", "net.ipv6.ip_nonlocal_bind=1"]):
        done = subprocess.run(command, capture_output=True, text=True)
        if done.returncode != 0:
            return "%s: %s" % (" ".join(command), done.stderr.strip())
    return ""


class Service:
    """opisgen-server on the namespace's SERVICE address over a temporary data folder."""

    def __init__(self, binary, *extra):
        self.folder = tempfile.TemporaryDirectory()
        self.process = subprocess.Popen(
            [binary, "--address", SERVICE, "--port", "0", "--data-dir", self.folder.name,
             "--public-url", "http://images.example.org", *extra],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.process.stdout.readline().decode()
        match = re.match(r"opisgen-server listening on http://\[[0-9a-f:]+\]:(\d+)$", line)
        if not match:
            raise RuntimeError("the server did not start: " + line)
        self.port = int(match.group(1))

    def open_connections(self):
        folder = "/proc/%d/fd" % self.process.pid
        count = 0
        for name in os.listdir(folder):
            try:
                count += os.readlink(os.path.join(folder, name)).startswith("socket:")
            except OSError:
                pass
        return count

    def stop(self):
        self.process.terminate()
        self.process.wait(60)
        self.folder.cleanup()


def connect(port, source, timeout=60):
    sock = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    sock.bind((source, 0))
    sock.connect((SERVICE, port))
    return sock


def request(port, source, head, body=b""):
    """(status, reply body, seconds) of one request on a new connection."""
    started = time.monotonic()
    try:
        sock = connect(port, source)
        sock.sendall(head + body)
        status, _, reply = read_reply(sock)
        sock.close()
    except OSError:
        status, reply = 0, b""
    return status, reply, time.monotonic() - started


def version(port, source):
    status, _, seconds = request(
        port, source, b"GET /version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    return status, seconds


def upload(port, source, image):
    body = form_body(BOUNDARY, image, b"thumbs.png", b"image/png")
    head = (b"POST /up.php HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" +
            BOUNDARY + b"\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body))
    return request(port, source, head, body)[0]


def one_network_holds_its_cap(binary):
    """70 addresses of fd00:4:0:1::/64 open 64 connections each and hold them; a client on
    fd00:4:0:2::/64 then makes 56 requests, 8 at a time."""
    service = Service(binary)
    held = []
    try:
        before = service.open_connections()
        for address in range(ADDRESSES):
            for _ in range(EACH):
                sock = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
                sock.setblocking(False)
                sock.bind(("fd00:4:0:1::%x" % (address + 1), 0))
                sock.connect_ex((SERVICE, service.port))
                held.append(sock)
        # Settled once the service has accepted every connection and closed those over a cap.
        last = [-1]

        def settled():
            now = service.open_connections() - before
            steady, last[0] = now == last[0], now
            return steady
        wait_until(settled, "the service to take every connection in", interval=0.5)
        holding = last[0]
        batches = parallel(8, lambda: [version(service.port, "fd00:4:0:2::1")
                                       for _ in range(OTHER_REQUESTS // 8)])
        results = [answer for batch in batches for answer in batch or []]
    finally:
        for sock in held:
            sock.close()
        service.stop()
    times = sorted(seconds for _, seconds in results)
    p95 = times[int(len(times) * 0.95) - 1]
    served = sum(1 for status, _ in results if status == 200)
    return [["one /64, %d × %d connections" % (ADDRESSES, EACH),
             "the service holds %d" % holding, "", "ok" if holding <= HELD_BOUND else "FAILED"],
            ["a client on another /64", "%d of %d answered 200" % (served, len(results)),
             "p95 %.3f s" % p95,
             "ok" if served == len(results) == OTHER_REQUESTS and p95 <= 1.0 else "FAILED"]]


def stored_by(port, sources, image):
    """Bytes of images the sources store, each uploading until it is refused."""
    stored = 0
    for source in sources:
        for _ in range(QUOTA // len(image) + 2):
            status = upload(port, source, image)
            if status != 200:
                break
            stored += len(image)
    return stored


def subscribers_share_a_ceiling(binary):
    """16 /64s of fd00:4:0:100::/56 and two addresses of fd00:4:0:3::/64 upload until refused,
    under a quota of 1 MiB an hour."""
    service = Service(binary, "--quota-per-hour", str(QUOTA))
    try:
        # The same image each time: every accepted upload counts, one sent again too.
        image = png(140, 140, noise=True)
        subscriber = stored_by(service.port, ["fd00:4:0:1%02x::1" % i for i in range(16)], image)
        network = stored_by(service.port, ["fd00:4:0:3::1", "fd00:4:0:3::2"], image)
    finally:
        service.stop()
    # Full hours, less what one image more would have taken.
    return [["16 /64s of one /56", "stored %.2f × the quota" % (subscriber / QUOTA), "",
             "ok" if 4 * QUOTA - 16 * len(image) <= subscriber <= 4 * QUOTA else "FAILED"],
            ["two addresses of one /64", "stored %.2f × the quota" % (network / QUOTA), "",
             "ok" if QUOTA - 2 * len(image) <= network <= QUOTA else "FAILED"]]


def main():
    if os.environ.get(INSIDE) != "1":
        status, reason = enter_namespace()
        if status == SKIP and reason:
            print("skipped: " + reason)
        return status
    problem = route_prefix()
    if problem:
        print("skipped: the namespace cannot route %s (%s)" % (PREFIX, problem))
        return SKIP
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, ADDRESSES * EACH + 512)),
                                                hard))
    rows = one_network_holds_its_cap(sys.argv[1]) + subscribers_share_a_ceiling(sys.argv[1])
    return 0 if report(rows, ["clients", "what", "time", "result"]) else 1


if __name__ == "__main__":
    sys.exit(main())
