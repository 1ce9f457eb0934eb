#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""32 connections dribbling a byte every 2 s (in the head or in the body), then 32 idle keep-alive
connections, then 32 that ask for a large image and do not read it, against the real server: a
normal page view and upload are still answered within a second, and the server itself ends the
slow and idle connections within a bounded time.
Usage: slow_clients.py SERVER_BINARY"""
import socket
import sys
import threading
import time

from httpclients import (PAGE_ID, Server, connect, get, png, prepare, read_by_server, read_reply,
                         report, tcp_queues, upload, wait_until)

CLIENTS = 32
ANSWER_BOUND = 1.0
# The head must arrive within 10 s and a body keep its pace after 10 s; the margin is for a
# loaded machine.
CUT_OFF_BOUND = 40.0
IDLE_BOUND = 15.0


def dribble(port, start, ended, stop, begun):
    """Sends `start` and then one byte every 2 s until the server ends the connection. Appends
    its own port to `begun` once its first byte after `start` is out, or None if it failed
    before."""
    told = False
    try:
        sock = connect(port)
        sock.sendall(start)
        while not stop.is_set():
            sock.sendall(b"a")
            if not told:
                begun.append(sock.getsockname()[1])
                told = True
            if stop.wait(2.0):
                break
    except OSError:
        ended.append(time.monotonic())
        if not told:
            begun.append(None)
        return
    sock.close()


def watch_closed(sock, ended):
    """Waits until the server closes an idle connection."""
    try:
        while sock.recv(4096):
            pass
    except OSError:
        pass
    ended.append(time.monotonic())


def normal_requests(port):
    """Seconds taken by a page view and an upload, each on a new connection."""
    status, page_seconds = get(port, "/generator/?id=" + PAGE_ID)
    started = time.monotonic()
    uploaded, link = upload(port, png())
    return [("page view", status, page_seconds),
            ("upload", uploaded if link else 0, time.monotonic() - started)]


def replies_held_up(server_port, reader_ports):
    """A condition that holds once every reader has part of its reply and neither side's queues
    have moved since the last time it was asked: the kernel holds what it can of each reply."""
    last = [None]

    def held_up():
        queues = tcp_queues()
        now = [(queues.get((port, server_port)), queues.get((server_port, port)))
               for port in reader_ports]
        settled = now == last[0] and all(mine and mine[1] > 0 for mine, _ in now)
        last[0] = now
        return settled
    return held_up


def check(rows, phase, results):
    for name, status, seconds in results:
        good = status == 200 and seconds < ANSWER_BOUND
        rows.append([phase, name, status, "%.3f s" % seconds, "ok" if good else "FAILED"])


def main():
    server = Server(sys.argv[1])
    stop = threading.Event()
    rows = []
    try:
        assert prepare(server.port) == 200

        ended = []
        starts = [b"GET /generator/?id=" if i % 2 == 0 else
                  b"POST /generator/prepare.php HTTP/1.1\r\nHost: x\r\nContent-Type: "
                  b"application/x-www-form-urlencoded\r\nContent-Length: 100000\r\n\r\nmi="
                  for i in range(CLIENTS)]
        begun = []
        started = time.monotonic()
        threads = [threading.Thread(target=dribble, args=(server.port, start, ended, stop, begun))
                   for start in starts]
        for thread in threads:
            thread.start()
        wait_until(lambda: len(begun) == CLIENTS and
                   read_by_server(server.port, [port for port in begun if port]),
                   "every dribbler has connected and the server has read its first bytes")
        check(rows, "32 dribbling", normal_requests(server.port))
        while len(ended) < CLIENTS and time.monotonic() - started < CUT_OFF_BOUND:
            time.sleep(0.5)
        cut_off = len(ended) == CLIENTS
        rows.append(["32 dribbling", "all cut off by the server", len(ended),
                     "%.1f s" % (max(ended, default=started) - started),
                     "ok" if cut_off else "FAILED"])
        stop.set()
        for thread in threads:
            thread.join()

        idle_ended = []
        watchers = []
        for _ in range(CLIENTS):
            sock = connect(server.port)
            sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            assert read_reply(sock)[0] == 200
            watcher = threading.Thread(target=watch_closed, args=(sock, idle_ended))
            watcher.start()
            watchers.append((watcher, sock))
        idle_started = time.monotonic()
        check(rows, "32 idle keep-alive", normal_requests(server.port))
        for watcher, sock in watchers:
            watcher.join(IDLE_BOUND)
            sock.close()
        closed = len(idle_ended) == CLIENTS
        rows.append(["32 idle keep-alive", "all closed by the server", len(idle_ended),
                     "%.1f s" % (max(idle_ended, default=idle_started) - idle_started),
                     "ok" if closed else "FAILED"])

        # Replies that are not read: the server gives up on each after 5 s without progress and
        # closes its socket, whatever the kernel still holds of the image for the client.
        _, link = upload(server.port, png(1400, 1400, noise=True))
        target = link[link.index("/i/"):].encode()
        idle_sockets = server.open_connections()
        readers = []
        for _ in range(CLIENTS):
            sock = connect(server.port)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: x\r\n\r\n")
            readers.append(sock)
        wait_until(replies_held_up(server.port, [sock.getsockname()[1] for sock in readers]),
                   "the kernel has taken what it can hold of the 32 replies", interval=0.25)
        readers_started = time.monotonic()
        check(rows, "32 not reading", normal_requests(server.port))
        while (server.open_connections() > idle_sockets and
               time.monotonic() - readers_started < CUT_OFF_BOUND):
            time.sleep(0.5)
        # Below zero when a connection counted before the readers has closed since.
        held = server.open_connections() - idle_sockets
        rows.append(["32 not reading", "connections the server still holds", held,
                     "%.1f s" % (time.monotonic() - readers_started),
                     "ok" if held <= 0 else "FAILED"])
        for sock in readers:
            sock.close()
    finally:
        stop.set()
        server.stop()
    return 0 if report(rows, ["clients", "request", "status", "time", "result"]) else 1


if __name__ == "__main__":
    sys.exit(main())
