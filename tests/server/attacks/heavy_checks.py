#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Valid images that take long to check, uploaded over and over from many addresses, against
another client's /version, page views and small uploads, directly and through the shipped nginx
site. The large image must still be accepted, alone and meanwhile.
Usage: heavy_checks.py SERVER_BINARY SITE_CONF"""
import sys
import threading
import time

from httpclients import (BOUNDARY, PAGE_ID, Server, answers_summary, exchange, get, png,
                         prepare, report, upload, wait_until)
from concurrent_uploads import form_body
from fair_share import attack_reached, crafted_png, upload_head
from nginx_front import Nginx, free_port

ATTACKERS = ["127.0.1.%d" % host for host in range(1, 41)]
CONNECTIONS_EACH = 2
NORMAL = "127.0.0.2"
# Uploads the large image alone and while the attack runs; neither attacks nor is timed.
CHECKER = "127.0.0.4"
ATTACK_SECONDS = 15
P95_BOUND = 1.0
MAX_BOUND = 3.0


class Visitor:
    """Another client's /version, page views and small uploads, one after another until
    stopped: every status and time."""

    def __init__(self, port):
        self.port = port
        self.results = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        turn = 0
        while not self.stop.is_set():
            turn += 1
            started = time.monotonic()
            if turn % 3 == 0:
                status = get(self.port, "/version", source=NORMAL)[0]
            elif turn % 3 == 1:
                status = get(self.port, "/generator/?id=" + PAGE_ID, source=NORMAL)[0]
            else:
                status = upload(self.port, png(200, 150, noise=True), source=NORMAL)[0]
            self.results.append((status, time.monotonic() - started))
            time.sleep(0.05)

    def end(self):
        self.stop.set()
        self.thread.join()
        return answers_summary(self.results, P95_BOUND, MAX_BOUND)


def heavy_rows(binary, site):
    """40 addresses upload a valid 8K PNG of 16-bit channels on two connections each, over and
    over, directly and through the shipped nginx site."""
    image = crafted_png()
    body = form_body(BOUNDARY, image, b"a.png", b"image/png")
    head = upload_head(len(body))
    rows = []
    for target in ("direct", "nginx"):
        options = ["--quota-per-hour", "0"] + (["--trusted-proxy", "127.0.0.1"] if target == "nginx"
                                      else [])
        server = Server(binary, *options)
        nginx = None
        try:
            assert prepare(server.port) == 200
            port = server.port
            if target == "nginx":
                nginx = Nginx(site, free_port(), server.port, server.images_folder())
                port = nginx.port
            alone, _, alone_seconds = exchange(port, head, [body], CHECKER)
            answers = []
            stop = threading.Event()

            def attacker(address):
                while not stop.is_set():
                    answers.append(exchange(port, head, [body], address)[0])

            attackers = [threading.Thread(target=attacker, args=(address,))
                         for address in ATTACKERS for _ in range(CONNECTIONS_EACH)]
            for thread in attackers:
                thread.start()
            wait_until(lambda: attack_reached(server.port), "the attack reached the service")
            visitor = Visitor(port)
            meanwhile = []
            checker = threading.Thread(
                target=lambda: meanwhile.append(exchange(port, head, [body], CHECKER)))
            checker.start()
            time.sleep(ATTACK_SECONDS)
            others, good = visitor.end()
            stop.set()
            for thread in attackers:
                thread.join()
            checker.join()
            statuses = sorted(set(answers))
            accepted = (alone == 200 and meanwhile[0][0] == 200 and 200 in statuses)
            rows.append([target, others,
                         "alone %d in %.1f s, meanwhile %d in %.1f s" % (
                             alone, alone_seconds, meanwhile[0][0], meanwhile[0][2]),
                         "%d sent, %s" % (len(answers), statuses),
                         "ok" if good and accepted else "FAILED"])
        finally:
            if nginx:
                nginx.stop()
            server.stop()
    return rows


def main():
    binary, site = sys.argv[1], sys.argv[2]
    rows = heavy_rows(binary, site)
    return 0 if report(rows, ["front", "another client", "the large image",
                              "attackers' uploads", "result"]) else 1


if __name__ == "__main__":
    sys.exit(main())
