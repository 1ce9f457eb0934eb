#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What the service keeps of many clients (not part of the tests): one request from each of
COUNT loopback addresses, served (/version, 200) or refused (a missing page, 404), and the
service's resident memory before, right after and once the clients have been idle a while.
Usage: bench/clientstate.py SERVER_BINARY [COUNT] [IDLE_SECONDS]"""
import socket
import sys
import tempfile
import threading
import time

from serverprocess import memory_kib, start_service

TARGETS = {"served": b"/version", "refused": b"/generator/?id=0000000000000000"}
SENDERS = 8


def ask(port, source, target):
    with socket.create_connection(("127.0.0.1", port), 30, (source, 0)) as sock:
        sock.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        reply = b""
        while piece := sock.recv(65536):
            reply += piece
        return int(reply.split(b" ", 2)[1]) if reply else 0


def measure(binary, kind, count, idle):
    with tempfile.TemporaryDirectory() as folder:
        process, port = start_service(binary, folder)
        ask(port, "127.0.0.1", TARGETS[kind])
        before = memory_kib(process.pid, "VmRSS")
        statuses = {}

        def sender(first):
            for n in range(first, count, SENDERS):
                source = "127.%d.%d.%d" % (1 + n // 65536, n // 256 % 256, n % 256)
                status = ask(port, source, TARGETS[kind])
                statuses[status] = statuses.get(status, 0) + 1

        threads = [threading.Thread(target=sender, args=(i,)) for i in range(SENDERS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        after = memory_kib(process.pid, "VmRSS")
        time.sleep(idle)
        # One more request, as a service that stays in use gets.
        ask(port, "127.0.0.1", TARGETS[kind])
        idled = memory_kib(process.pid, "VmRSS")
        process.terminate()
        process.wait(60)
        print("%-8s %6d clients %s: +%.1f MB right after, +%.1f MB after %d s idle" % (
            kind, count, dict(sorted(statuses.items())), (after - before) / 1024,
            (idled - before) / 1024, idle), flush=True)


def main():
    binary = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 60000
    idle = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    for kind in ("served", "refused"):
        measure(binary, kind, count, idle)


if __name__ == "__main__":
    main()
