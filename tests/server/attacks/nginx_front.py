#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Real nginx with the shipped site (dist/nginx/opisgen-server.conf) in front of the real server,
on loopback ports with a prefix of its own. While slow clients, a request with a million headers
and a burst of connections come from other loopback addresses, a normal upload, its image, a
submission and a page view through nginx are each answered within 2 s. Images answer
conditional requests, /metrics is not public, and 16 slow readers of the largest page hold at
most 256 MB of nginx's memory and temporary files. One address sending its heads a byte every
3 s on thousands of connections holds at most 64 of nginx's connections (and the listen queue),
while another address gets 16 requests at once served and a third is answered promptly.
Usage: nginx_front.py SERVER_BINARY SITE_CONF"""
import os
import pwd
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from httpclients import (PAGE_ID, Server, connect, exchange, get, png, prepare, read_reply,
                         report, upload, wait_until)

ANSWER_BOUND = 2.0
DRIBBLERS = 48
BURST = 400
MB = 1000 * 1000
SPOOL_BOUND = 256 * MB
READERS = 16
LARGEST_ID = "ffeeddccbbaa99887766554433221100"
SLOW_HEADS = 1500
# The stream's cap of one address's connections, and what nginx's listen queue holds (511).
HELD_BOUND = 64 + 511


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


# The loopback port where the shipped stream passes clients' connections to the shipped site;
# fixed in both files, so only one test runs nginx at a time (a CTest resource lock).
SITE_PORT = 8764


def replaced(text, replacements, what):
    """The text with each replacement made; every text to replace must be there."""
    for old, new in replacements.items():
        if old not in text:
            raise RuntimeError("the %s no longer has %s" % (what, old.strip()))
        text = text.replace(old, new)
    return text


def site_for_test(site, service_port, images):
    """The shipped site with the test's service port and image folder."""
    return replaced(site, {"    server 127.0.0.1:8765 max_conns=200;\n":
                               "    server 127.0.0.1:%d max_conns=200;\n" % service_port,
                           "        alias /srv/opisgen/images/$opisgen_image;\n":
                               "        alias %s/$opisgen_image;\n" % images}, "site")


def stream_for_test(stream, port):
    """The shipped stream, its clients' port 80 moved to the test's loopback port."""
    return replaced(stream, {"        listen 80;\n": "        listen 127.0.0.1:%d;\n" % port,
                             "        listen [::]:80;\n": ""}, "stream")


class Nginx:
    """Debian's nginx as shipped: the stream of opisgen-stream.conf, beside the site, in front
    of the site on its loopback port; both from dist/nginx/, changed only in their ports and
    image folder, in a main configuration that loads Debian's enabled modules as its own
    does."""

    def __init__(self, site_file, port, service_port, images):
        self.prefix = tempfile.mkdtemp(prefix="opisgen-nginx-")
        self.port = port
        with open(site_file) as f:
            site = site_for_test(f.read(), service_port, images)
        with open(os.path.join(os.path.dirname(site_file), "opisgen-stream.conf")) as f:
            stream = stream_for_test(f.read(), self.port)
        # Debian's enabled modules name their files relative to nginx's prefix.
        os.symlink("/usr/lib/nginx/modules", os.path.join(self.prefix, "modules"))
        for name, text in (("site.conf", site), ("stream.conf", stream)):
            with open(os.path.join(self.prefix, name), "w") as f:
                f.write(text)
        # As root, the workers would run as nobody, which cannot write the test's prefix.
        user = "user %s;\n" % pwd.getpwuid(os.getuid()).pw_name if os.getuid() == 0 else ""
        temp = "".join("    %s_temp_path %s/%s;\n" % (kind, self.prefix, kind)
                       for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        with open(os.path.join(self.prefix, "nginx.conf"), "w") as f:
            f.write(user + "include /etc/nginx/modules-enabled/*.conf;\n"
                    "daemon off;\nworker_processes 1;\npid %s/nginx.pid;\n"
                    "error_log %s/error.log;\nevents { worker_connections 2048; }\n"
                    "include %s/stream.conf;\n"
                    "http {\n    access_log %s/access.log;\n%s    include %s/site.conf;\n}\n"
                    % (self.prefix, self.prefix, self.prefix, self.prefix, temp, self.prefix))
        self.process = subprocess.Popen(
            ["nginx", "-p", self.prefix, "-c", os.path.join(self.prefix, "nginx.conf"),
             "-e", os.path.join(self.prefix, "error.log")])
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                for listening in (self.port, SITE_PORT):
                    socket.create_connection(("127.0.0.1", listening), 1).close()
                return
            except OSError:
                if self.process.poll() is not None:
                    break
                time.sleep(0.1)
        raise RuntimeError("nginx did not start: " + self.error_log())

    def error_log(self):
        try:
            with open(os.path.join(self.prefix, "error.log")) as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        self.process.terminate()
        self.process.wait(60)
        shutil.rmtree(self.prefix, ignore_errors=True)


def dribble(port, source, start, stop, begun):
    """Sends `start` and then a byte every 2 s; appends to `begun` once its first byte after
    `start` is out or it has failed."""
    try:
        sock = connect(port, source)
        sock.sendall(start)
        sock.sendall(b"a")
        begun.append(source)
        while not stop.wait(2.0):
            sock.sendall(b"a")
        sock.close()
    except OSError:
        begun.append(None)


def alive(sock):
    """Whether a connection is established and the other side has not closed it."""
    try:
        sock.getpeername()
        return sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


def slow_head_flood(port):
    """One address (127.0.0.9) opens SLOW_HEADS connections and sends its heads a byte every
    3 s; meanwhile 127.0.0.10 sends 16 requests at once and 127.0.0.11 one request after
    another. (connections still open, statuses of the 16, statuses and times of the others)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, SLOW_HEADS + 512)), hard))
    socks = []
    try:
        for _ in range(SLOW_HEADS):
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setblocking(False)
            sock.bind(("127.0.0.9", 0))
            sock.connect_ex(("127.0.0.1", port))
            socks.append(sock)
        head = b"GET /version HTTP/1.1\r\nHost: x\r\nX-Slow: "
        sent = 0
        start = time.monotonic()
        others = []
        at_once = []
        while sent < 3:
            for sock in socks:
                try:
                    sock.send(head[sent:sent + 1])
                except OSError:
                    pass
            sent += 1
            if sent == 2:
                threads = [threading.Thread(target=lambda: at_once.append(
                    get(port, "/version", source="127.0.0.10")[0])) for _ in range(16)]
                for thread in threads:
                    thread.start()
                for _ in range(20):
                    others.append(get(port, "/version", source="127.0.0.11"))
                for thread in threads:
                    thread.join()
            time.sleep(max(0.0, start + 3 * sent - time.monotonic()))
        return sum(1 for sock in socks if alive(sock)), at_once, others
    finally:
        for sock in socks:
            sock.close()


def million_headers(port, results, begun):
    head = b"GET / HTTP/1.1\r\nHost: x\r\n"

    def headers():
        begun.append("million headers")
        for _ in range(10):
            yield b"X-A: b\r\n" * 100000
    status, _, seconds = exchange(port, head, headers(), source="127.0.0.6")
    results["million headers"] = (status, seconds)


def burst(port, results, begun):
    def one(_):
        try:
            sock = connect(port, "127.0.0.7", timeout=30)
            sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            begun.append("burst")
            status = read_reply(sock)[0]
            sock.close()
            return status
        except OSError:
            begun.append("burst")
            return 0
    statuses = []
    threads = [threading.Thread(target=lambda i=i: statuses.append(one(i))) for i in range(BURST)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    results["burst"] = statuses


def image_from_the_folder(port, target, image):
    """An image is sent by nginx from the image folder (its static replies carry an ETag, the
    service's do not) with the service's headers, and one range at most is honoured."""
    rows = []
    size = len(image)
    for name, ranges, status, content_range, body in (
            ("image from the folder", None, 200, None, image),
            ("one range", "bytes=2-5", 206, "bytes 2-5/%d" % size, image[2:6]),
            ("two ranges: the whole image", "bytes=0-1,4-5", 200, None, image),
            ("range past the end", "bytes=%d-" % size, 416, "bytes */%d" % size, None)):
        started = time.monotonic()
        sock = connect(port)
        sock.sendall(b"GET " + target.encode() + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                     (b"Range: " + ranges.encode() + b"\r\n" if ranges else b"") + b"\r\n")
        got, head, reply = read_reply(sock)
        sock.close()
        headers = dict(line.split(b": ", 1) for line in head.lower().split(b"\r\n")[1:])
        good = (got == status and
                headers.get(b"content-range") == (content_range.encode() if content_range else None))
        if body is not None:
            good = good and reply == body and b"etag" in headers and \
                headers.get(b"content-type") == b"image/png" and \
                headers.get(b"x-content-type-options") == b"nosniff" and \
                headers.get(b"cache-control") == b"public, max-age=31536000, immutable"
        rows.append((name, good, time.monotonic() - started))
    return rows


def conditional_images(port, target):
    """The image's name is its strong entity tag; a client that has it gets 304."""
    def ask(extra):
        sock = connect(port)
        sock.sendall(b"GET " + target.encode() + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                     extra + b"\r\n")
        status, head, _ = read_reply(sock)
        sock.close()
        fields = (line.split(b": ", 1) for line in head.split(b"\r\n")[1:])
        return status, {name.lower(): value for name, value in fields}
    _, plain = ask(b"")
    tag = b'"' + target[3:].encode() + b'"'
    modified = plain.get(b"last-modified", b"")
    rows = []
    for name, extra, status in (
            ("If-None-Match: its name", b"If-None-Match: " + tag + b"\r\n", 304),
            ("If-None-Match: weak", b"If-None-Match: W/" + tag + b"\r\n", 304),
            ("If-None-Match: another", b'If-None-Match: "x.png"\r\n', 200),
            ("If-None-Match: a list holding its name",
             b'If-None-Match: "a", W/"b.png",' + tag + b', "c"\r\n', 304),
            ("If-None-Match: a list without it", b'If-None-Match: "a", "' + tag[1:-1] +
             b'x"\r\n', 200),
            ("If-None-Match: any", b"If-None-Match: *\r\n", 304),
            ("If-Modified-Since: its time", b"If-Modified-Since: " + modified + b"\r\n", 304)):
        got, headers = ask(extra)
        rows.append((name, plain.get(b"etag") == tag and bool(modified) and got == status and
                     headers.get(b"etag") == tag, 0.0))
    return rows


def normal_run(port):
    """The tool's requests through the front, each timed: (name, good, seconds)."""
    rows = []
    image = png(12, 10)
    started = time.monotonic()
    status, link = upload(port, image)
    rows.append(("upload", status == 200 and link.startswith("http://127.0.0.1:%d/i/" % port),
                 time.monotonic() - started))
    started = time.monotonic()
    try:
        with urllib.request.urlopen(link, timeout=30) as reply:
            same = reply.read() == image
    except (OSError, ValueError):
        same = False
    rows.append(("its image", same, time.monotonic() - started))
    rows.extend(image_from_the_folder(port, link[link.index("/i/"):], image))
    rows.extend(conditional_images(port, link[link.index("/i/"):]))
    status, seconds = get(port, "/metrics")
    rows.append(("/metrics: 404", status == 404, seconds))
    started = time.monotonic()
    rows.append(("submission", prepare(port) == 200, time.monotonic() - started))
    status, seconds = get(port, "/generator/?id=" + PAGE_ID)
    rows.append(("page view", status == 200, seconds))
    return rows


def post_largest_description(port):
    """A description of 4 MiB of "<", whose page is the largest there can be."""
    body = b"mi=" + b"%3C" * (4 * 2**20) + b"&th=&fn=&sc=&id=" + LARGEST_ID.encode()
    head = (b"POST /generator/prepare.php HTTP/1.1\r\nHost: x\r\nContent-Type: "
            b"application/x-www-form-urlencoded\r\nContent-Length: %d\r\n"
            b"Connection: close\r\n\r\n" % len(body))
    return exchange(port, head, [body])[0]


def nginx_holds(nginx):
    """(resident bytes of nginx's workers, bytes of the temporary files they hold open)."""
    with open("/proc/%d/task/%d/children" % (nginx.process.pid, nginx.process.pid)) as f:
        workers = [int(pid) for pid in f.read().split()]
    resident = temporary = 0
    for pid in workers:
        with open("/proc/%d/status" % pid) as status:
            resident += next(int(line.split()[1]) * 1024 for line in status
                             if line.startswith("VmRSS:"))
        folder = "/proc/%d/fd" % pid
        for name in os.listdir(folder):
            try:
                if "/proxy/" in os.readlink(os.path.join(folder, name)):
                    temporary += os.stat(os.path.join(folder, name)).st_size
            except OSError:
                pass
    return resident, temporary


def slow_readers(nginx):
    """16 clients that read the largest page through nginx at 8 KiB a second: the most nginx
    holds for them, its memory grown and its temporary files, within 20 s."""
    base, _ = nginx_holds(nginx)
    readers = []
    for i in range(READERS):
        sock = connect(nginx.port, "127.0.0.%d" % (20 + i))
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.sendall(b"GET /generator/?id=" + LARGEST_ID.encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n")
        readers.append(sock)
    peak = 0
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        for sock in readers:
            try:
                sock.recv(4096)
            except OSError:
                pass
        resident, temporary = nginx_holds(nginx)
        peak = max(peak, resident - base + temporary)
        time.sleep(0.5)
    for sock in readers:
        sock.close()
    return peak


def view_during_full_speed_views(port):
    """The slowest of another client's page views while 16 clients read the largest page as fast
    as they can (a figure: the worker pool decides it)."""
    stop = threading.Event()
    reading = []

    def read_whole():
        first = True
        while not stop.is_set():
            try:
                sock = connect(port, "127.0.0.40")
                sock.sendall(b"GET /generator/?id=" + LARGEST_ID.encode() +
                             b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                while sock.recv(1 << 20):
                    if first:
                        reading.append(True)
                        first = False
                sock.close()
            except OSError:
                pass
    readers = [threading.Thread(target=read_whole) for _ in range(READERS)]
    for reader in readers:
        reader.start()
    wait_until(lambda: len(reading) == READERS, "every reader has its page coming")
    slowest = 0.0
    for _ in range(5):
        status, seconds = get(port, "/generator/?id=" + PAGE_ID, source="127.0.0.41")
        slowest = max(slowest, seconds if status == 200 else float("inf"))
    stop.set()
    for reader in readers:
        reader.join()
    return slowest


def cut_reply_is_logged(server):
    """A client that leaves after 64 KiB of the largest page: its line says cut, and how much
    was sent."""
    sock = connect(server.port)
    sock.sendall(b"GET /generator/?id=" + LARGEST_ID.encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n")
    taken = 0
    while taken < 65536:
        taken += len(sock.recv(65536))
    sock.close()
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        lines = [line for line in server.log().splitlines()
                 if " GET /generator/ 200 " in line and " cut id=" + LARGEST_ID in line]
        if lines:
            return lines[-1], 0 < int(lines[-1].split()[4]) < 16 * 2**20
        time.sleep(0.2)
    return "no line", False


def main():
    nginx_port = free_port()
    server = Server(sys.argv[1], "--public-url", "http://127.0.0.1:%d" % nginx_port)
    nginx = None
    stop = threading.Event()
    rows = []
    try:
        nginx = Nginx(sys.argv[2], nginx_port, server.port, server.images_folder())
        for name, good, seconds in normal_run(nginx.port):
            rows.append(["quiet", name, "%.3f s" % seconds,
                         "ok" if good and seconds < ANSWER_BOUND else "FAILED"])

        results = {}
        begun = []
        attackers = [threading.Thread(target=dribble, args=(
            nginx.port, "127.0.0.%d" % (2 + i % 4),
            b"GET /generator/?id=" if i % 2 == 0 else
            b"POST /up.php HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n", stop,
            begun)) for i in range(DRIBBLERS)]
        attackers.append(threading.Thread(target=million_headers,
                                          args=(nginx.port, results, begun)))
        attackers.append(threading.Thread(target=burst, args=(nginx.port, results, begun)))
        for attacker in attackers:
            attacker.start()
        wait_until(lambda: begun.count("burst") > 0 and "million headers" in begun and
                   len([source for source in begun if source not in ("burst", "million headers")])
                   == DRIBBLERS, "the slow clients are in, the burst and the big head under way")
        for name, good, seconds in normal_run(nginx.port):
            rows.append(["under attack", name, "%.3f s" % seconds,
                         "ok" if good and seconds < ANSWER_BOUND else "FAILED"])
        stop.set()
        for attacker in attackers:
            attacker.join()

        held, at_once, others = slow_head_flood(nginx.port)
        rows.append(["slow heads", "%d connections of one address: %d held" % (SLOW_HEADS, held),
                     "", "ok" if held <= HELD_BOUND else "FAILED"])
        rows.append(["slow heads", "16 at once from another address: %s" % sorted(at_once), "",
                     "ok" if at_once == [200] * 16 else "FAILED"])
        times = sorted(seconds for _, seconds in others)
        p95 = times[int(len(times) * 0.95) - 1]
        rows.append(["slow heads", "a third address, %d requests, p95" % len(others),
                     "%.3f s" % p95, "ok" if all(status == 200 for status, _ in others) and
                     p95 <= 1.0 else "FAILED"])

        rows.append(["largest page", "posted: %d" % post_largest_description(server.port), "",
                     "ok"])
        peak = slow_readers(nginx)
        rows.append(["largest page", "%d slow readers: nginx holds %.0f MB" % (READERS, peak / MB),
                     "", "ok" if peak <= SPOOL_BOUND else "FAILED"])
        # A figure, not a bound: on a shared 2-core machine it is the load that decides it.
        for way, port in (("through nginx", nginx.port), ("straight", server.port)):
            seconds = view_during_full_speed_views(port)
            rows.append(["largest page", "figure: another view during %d full-speed views, %s" %
                         (READERS, way), "%.3f s" % seconds, "ok"])
        line, good = cut_reply_is_logged(server)
        rows.append(["largest page", "left after 64 KiB: " + line.strip()[25:], "",
                     "ok" if good else "FAILED"])

        status, seconds = results["million headers"]
        rows.append(["attack", "million headers: %d" % status, "%.1f s" % seconds,
                     "ok" if status == 400 else "FAILED"])
        statuses = results["burst"]
        counts = {code: statuses.count(code) for code in sorted(set(statuses))}
        # The burst is served up to the rate limit's allowance and refused with 429 beyond it.
        rows.append(["attack", "burst of %d: %s" % (BURST, counts), "",
                     "ok" if counts.get(429, 0) > 0 and counts.get(200, 0) > 0 else "FAILED"])
    finally:
        stop.set()
        if nginx:
            nginx.stop()
        server.stop()
    return 0 if report(rows, ["phase", "request", "time", "result"]) else 1


if __name__ == "__main__":
    sys.exit(main())
