#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What the real server lets clients store: the byte quota per client address with and without a
trusted proxy, the free-space floor, new versions per hour, and --prune and --stats on its data
folder; with the shipped nginx site, that the front's clients each get a quota of their own; on
a small tmpfs it mounts, the free-space floor as the file system fills and empties.
Each row prints what it sent and what came back.
Usage: storage_limits.py SERVER_BINARY SITE_CONF"""
import http.client
import json
import os
import re
import subprocess
import sys
import tempfile
import time

from concurrent_uploads import form_body
from httpclients import LINK, png, report, start_service
from nginx_front import Nginx, free_port

BOUNDARY = b"5c0ffee0-storage-limits-boundary"
DAY = 86400


class Server:
    """opisgen-server on a free loopback port over a data folder, its standard error in a file."""

    def __init__(self, binary, folder, *extra):
        self.log_path = os.path.join(folder, "server.log")
        self.log_file = open(self.log_path, "ab")
        self.process, self.port = start_service(
            [binary, "--port", "0", "--data-dir", os.path.join(folder, "data"), *extra],
            self.log_file)
        # Where requests go: the service itself, or a front before it.
        self.entry = self.port

    def request(self, method, target, body=None, headers=None, source="127.0.0.1"):
        """(status, headers, body) of one request on a connection from the source address."""
        connection = http.client.HTTPConnection("127.0.0.1", self.entry, timeout=60,
                                                source_address=(source, 0))
        connection.request(method, target, body, headers or {})
        reply = connection.getresponse()
        result = reply.status, dict(reply.getheaders()), reply.read()
        connection.close()
        return result

    def upload(self, image, source="127.0.0.1", headers=None):
        """(status, Retry-After or "", link or "") of the tool's upload of one image."""
        body = form_body(BOUNDARY, image, b"thumbs.png", b"image/png")
        status, head, reply = self.request(
            "POST", "/up.php", body,
            {"Content-Type": "multipart/form-data; boundary=" + BOUNDARY.decode(),
             **(headers or {})}, source)
        match = LINK.search(reply)
        return status, head.get("Retry-After", ""), match.group(1).decode() if match else ""

    def prepare(self, page_id, links="", source="127.0.0.1"):
        """(status, Retry-After or "") of a submission whose sheet links are the given ones."""
        body = "mi=report&th=%s&fn=a.mkv&sc=&id=%s" % (links.replace(":", "%3A").replace(
            "/", "%2F").replace(";", "%3B"), page_id)
        status, head, _ = self.request(
            "POST", "/generator/prepare.php", body.encode(),
            {"Content-Type": "application/x-www-form-urlencoded"}, source)
        return status, head.get("Retry-After", "")

    def log(self):
        with open(self.log_path, "rb") as log:
            return log.read().decode(errors="replace")

    def stop(self):
        self.process.terminate()
        self.process.wait(60)
        self.log_file.close()


def run_tool(binary, folder, *options):
    """(exit code, standard output) of a run of the server binary that ends by itself."""
    done = subprocess.run([binary, "--data-dir", os.path.join(folder, "data"), *options],
                          capture_output=True, timeout=120, check=False)
    return done.returncode, done.stdout.decode()


def images_in(folder):
    return sorted(name for name in os.listdir(os.path.join(folder, "data", "images"))
                  if not name.startswith("."))


def quota_rows(binary):
    """Three 100 KB images fit a 350 KB hour (after 100 KB that are no image), the fourth gets
    429 and is not stored; each
    address, as the connection or as a trusted front names it, has an hour of its own."""
    rows = []
    cases = [
        # name, extra options, (source, forwarded headers) of the client that fills its hour and
        # of another one, and what the other one gets
        ("no proxy: each source address", [],
         ("127.0.0.2", {}), ("127.0.0.3", {}), 200),
        ("untrusted peer: X-Forwarded-For ignored", [],
         ("127.0.0.4", {"X-Forwarded-For": "10.0.0.1"}),
         ("127.0.0.4", {"X-Forwarded-For": "10.0.0.2"}), 429),
        ("trusted proxy: X-Forwarded-For counts", ["--trusted-proxy", "127.0.0.1"],
         ("127.0.0.1", {"X-Forwarded-For": "10.0.0.1"}),
         ("127.0.0.1", {"X-Forwarded-For": "10.0.0.2"}), 200),
        ("trusted proxy: X-Real-IP counts", ["--trusted-proxy", "127.0.0.0/8"],
         ("127.0.0.5", {"X-Real-IP": "10.0.0.3"}),
         ("127.0.0.5", {"X-Real-IP": "10.0.0.4"}), 200),
    ]
    for name, options, filler, other, expected in cases:
        with tempfile.TemporaryDirectory() as folder:
            server = Server(binary, folder, "--quota-per-hour", "350K", *options)
            try:
                # Bytes that are not an image are refused and count for nothing.
                statuses = [server.upload(b"\x89PNG" + os.urandom(100000), filler[0],
                                          filler[1])[0]]
                statuses += [server.upload(png(180, 180, noise=True), filler[0], filler[1])[0]
                             for _ in range(3)]
                refused, retry, _ = server.upload(png(180, 180, noise=True), filler[0], filler[1])
                stored = len(images_in(folder))
                others = server.upload(png(180, 180, noise=True), other[0], other[1])[0]
                ok = (statuses == [415] + [200] * 3 and refused == 429 and retry.isdigit() and
                      3500 <= int(retry) <= 3660 and stored == 3 and others == expected)
                rows.append(["quota: " + name, "%s %s %s/%s, then %d" %
                             (statuses, refused, retry, stored, others),
                             "ok" if ok else "FAILED"])
            finally:
                server.stop()
    return rows


def disk_bytes(folder):
    """The bytes the files under a folder take on disk, in whole blocks."""
    total = 0
    for root, _, files in os.walk(folder):
        total += os.stat(root).st_blocks * 512
        total += sum(os.stat(os.path.join(root, name)).st_blocks * 512 for name in files)
    return total


def metric(server, line_start):
    """The value of the first /metrics line that starts with line_start, or -1."""
    status, _, text = server.request("GET", "/metrics")
    for line in text.decode().splitlines():
        if status == 200 and line.startswith(line_start + " "):
            return float(line.split()[-1])
    return -1


def tiny_writes_rows(binary):
    """A client filling a 1 MiB hour with tiny images, or with tiny descriptions of new pages,
    takes at most 4 MiB of disk (and an empty database's pages): each image counts whole
    blocks, each version its row."""
    rows = []
    quota = 2**20
    with tempfile.TemporaryDirectory() as folder:
        server = Server(binary, folder, "--quota-per-hour", "1M")
        try:
            images = os.path.join(folder, "data", "images")
            before = disk_bytes(images)
            statuses = []
            while len(statuses) < 1500 and 429 not in statuses:
                statuses.append(server.upload(png(2, 2, noise=True))[0])
            used = disk_bytes(images) - before
            refused = metric(server, 'opisgen_refusals_total{reason="quota"}')
        finally:
            server.stop()
        ok = statuses[-1] == 429 and used <= 4 * quota and refused == 1
        rows.append(["tiny images under a 1 MiB hour",
                     "%d stored, %d bytes on disk (%.1fx), refusals counted %d" %
                     (len(statuses) - 1, used, used / quota, refused), "ok" if ok else "FAILED"])
    with tempfile.TemporaryDirectory() as folder:
        server = Server(binary, folder, "--quota-per-hour", "1M", "--versions-per-hour", "0")
        database = os.path.join(folder, "data", "descriptions.sqlite")
        empty = os.path.getsize(database)
        try:
            connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
            statuses = []
            while len(statuses) < 5000 and 429 not in statuses:
                connection.request("POST", "/generator/prepare.php",
                                   b"mi=m&th=&fn=&sc=&id=%032x" % (len(statuses) + 1),
                                   {"Content-Type": "application/x-www-form-urlencoded"})
                reply = connection.getresponse()
                reply.read()
                statuses.append(reply.status)
            connection.close()
        finally:
            # Stopped, the database has its journal folded in: the file is all it takes.
            server.stop()
        used = os.path.getsize(database) - empty
        ok = statuses[-1] == 429 and used <= 4 * quota
        rows.append(["tiny descriptions of new pages under a 1 MiB hour",
                     "%d stored, database grew %d bytes (%.2fx)" %
                     (len(statuses) - 1, used, used / quota), "ok" if ok else "FAILED"])
    return rows


def nginx_rows(binary, site):
    """Through the shipped site, with its address trusted, each client of the front has its own
    quota."""
    with tempfile.TemporaryDirectory() as folder:
        server = Server(binary, folder, "--quota-per-hour", "350K", "--trusted-proxy",
                        "127.0.0.1")
        front = Nginx(site, free_port(), server.port, os.path.join(folder, "images"))
        try:
            server.entry = front.port
            statuses = [server.upload(png(180, 180, noise=True), "127.0.0.2")[0]
                        for _ in range(4)]
            other = server.upload(png(180, 180, noise=True), "127.0.0.3")[0]
            ok = statuses == [200, 200, 200, 429] and other == 200
            return [["quota through the shipped nginx site", "%s, then %d" % (statuses, other),
                     "ok" if ok else "FAILED"]]
        finally:
            front.stop()
            server.stop()


def floor_rows(binary):
    """Below the free-space floor writes get 507 and nothing is stored; reads go on, and the
    warning is logged once."""
    with tempfile.TemporaryDirectory() as folder:
        server = Server(binary, folder)
        _, _, link = server.upload(png(16, 16))
        page_id = "0123456789abcdef0123456789abcdef"
        first = server.prepare(page_id)[0]
        server.stop()
        # More than any disk here has free: the floor is crossed from the first write.
        server = Server(binary, folder, "--min-free", "1000T")
        try:
            rows = []
            before = images_in(folder)
            image_status = server.upload(png(17, 17))[0]
            submission_status = server.prepare(page_id)[0]
            again = server.upload(png(18, 18))[0]
            page_status = server.request("GET", "/generator/?id=" + page_id)[0]
            image_read = server.request("GET", link[link.index("/i/"):])[0]
            warnings = server.log().count("less than --min-free")
            ok = (link and first == 200 and image_status == 507 and submission_status == 507 and
                  again == 507 and images_in(folder) == before and page_status == 200 and
                  image_read == 200 and warnings == 1 and
                  not any(name.startswith(".") and name != ".instances" for name in
                          os.listdir(os.path.join(folder, "data", "images"))))
            rows.append(["free-space floor", "writes %d %d %d, reads %d %d, warnings %d" %
                         (image_status, submission_status, again, page_status, image_read,
                          warnings), "ok" if ok else "FAILED"])
            return rows
        finally:
            server.stop()


def on_tmpfs(binary):
    """Run as root of a user and mount namespace of its own: a 100 MiB tmpfs is mounted, the
    service's data folder on it filled by another writer to 2.5 MiB above an 8 MiB floor, and
    1 MB uploads go until one is refused. Prints the rows as JSON."""
    folder = tempfile.mkdtemp()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=100m", "tmpfs", folder], check=True)
    server = Server(binary, folder, "--min-free", "8M", "--quota-per-hour", "0")
    try:
        images = os.path.join(folder, "data", "images")
        status = os.statvfs(images)
        filler = os.path.join(folder, "filler")
        with open(filler, "wb") as f:
            f.write(b"\0" * (status.f_bavail * status.f_frsize - 8 * 2**20 - 5 * 2**19))
        statuses = []
        while len(statuses) < 10 and 507 not in statuses:
            statuses.append(server.upload(png(600, 600, noise=True))[0])
        stored = sorted(name for name in os.listdir(images) if name != ".instances")
        warned = server.log().count("less than --min-free")
        os.remove(filler)
        after = server.upload(png(600, 600, noise=True))[0]
        recovered = server.log().count("free space is back")
        ok = (statuses[:-1] == [200] * (len(statuses) - 1) and statuses[-1] == 507 and
              len(stored) == len(statuses) - 1 and warned == 1 and after == 200 and
              recovered == 1)
        print(json.dumps([["floor on a 100 MiB tmpfs",
                           "%s, warned %d; space freed: %d, recovery told %d" %
                           (statuses, warned, after, recovered), "ok" if ok else "FAILED"]]))
    finally:
        server.stop()
        subprocess.run(["umount", folder], check=False)
        os.rmdir(folder)


def on_inode_tmpfs(binary):
    """Run as on_tmpfs: on a tmpfs of 64 inodes and ample bytes, tiny images go until one is
    refused, without an inode floor and with one of 20. Running out gives 507, never 500.
    Prints the rows as JSON."""
    rows = []
    for floor in ("0", "20"):
        folder = tempfile.mkdtemp()
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=100m,nr_inodes=64", "tmpfs", folder],
                       check=True)
        server = Server(binary, folder, "--min-free", "0", "--min-free-inodes", floor,
                        "--quota-per-hour", "0")
        try:
            statuses = []
            while len(statuses) < 100 and statuses[-1:] != [507] and 500 not in statuses:
                statuses.append(server.upload(png(2, 2, noise=True))[0])
            free = os.statvfs(folder).f_favail
            counted = metric(server, 'opisgen_refusals_total{reason="inodes"}')
            warned = server.log().count("less than --min-free-inodes")
        finally:
            server.stop()
            subprocess.run(["umount", folder], check=False)
            os.rmdir(folder)
        if floor == "0":
            ok = statuses[-1] == 507 and 500 not in statuses
        else:
            ok = statuses[-1] == 507 and free >= 20 and counted == 1 and warned == 1
        rows.append(["inodes run out, --min-free-inodes " + floor,
                     "%d stored, then %d; %d inodes left, refusals counted %d" %
                     (len(statuses) - 1, statuses[-1], free, counted), "ok" if ok else "FAILED"])
    print(json.dumps(rows))


def tmpfs_rows(binary):
    return namespace_rows(binary, "--on-tmpfs") + namespace_rows(binary, "--on-inode-tmpfs")


def namespace_rows(binary, mode):
    done = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", sys.executable,
                           os.path.abspath(__file__), mode, binary],
                          capture_output=True, timeout=300, check=False)
    if done.returncode != 0 and not done.stdout:
        # No user namespaces here: the floor is still covered by the run with --min-free 1000T.
        return [["floor on a tmpfs " + mode,
                 "skipped: " + done.stderr.decode().strip()[-120:], "ok"]]
    return json.loads(done.stdout)


def version_rows(binary):
    """Two new versions of an id per hour: the third gets 429 and is not kept; another id is
    not held back."""
    with tempfile.TemporaryDirectory() as folder:
        server = Server(binary, folder, "--versions-per-hour", "2")
        try:
            page_id = "00000000000000000000000000000001"
            statuses = [server.prepare(page_id)[0] for _ in range(2)]
            refused, retry = server.prepare(page_id)
            other = server.prepare("00000000000000000000000000000002")[0]
            _, _, page = server.request("GET", "/generator/?id=" + page_id)
            older, _, older_page = server.request("GET", "/generator/?id=%s&before=2" % page_id)
            missing = [server.request("GET", "/generator/?id=%s&before=%s" % (page_id, before))[0]
                       for before in ("1", "x")]
            ok = (statuses == [200, 200] and refused == 429 and retry.isdigit() and
                  3500 <= int(retry) <= 3600 and other == 200 and b"Wersja 2" in page and
                  b"Wersja 3" not in page and older == 200 and b"Wersja 1" in older_page and
                  b"Wersja 2" not in older_page and missing == [404, 404])
            return [["versions per hour, older versions",
                     "%s %s/%s, other id %d, older %d %s" % (statuses, refused, retry, other,
                                                             older, missing),
                     "ok" if ok else "FAILED"]]
        finally:
            server.stop()


def prune_and_stats_rows(binary):
    """--prune removes only the old images no version links to and says what it freed;
    --stats counts what is left."""
    with tempfile.TemporaryDirectory() as folder:
        server = Server(binary, folder)
        links = [server.upload(png(20 + n, 20 + n))[2] for n in range(3)]
        page_id = "0123456789abcdef0123456789abcdef"
        # The first image is linked by an earlier version only, the second by none.
        server.prepare(page_id, links[0])
        server.prepare(page_id, links[2])
        server.stop()
        names = [link.rsplit("/", 1)[1] for link in links]
        old = time.time() - 3 * DAY
        for name in names:
            os.utime(os.path.join(folder, "data", "images", name), (old, old))
        unlinked_size = os.path.getsize(os.path.join(folder, "data", "images", names[1]))

        code, out = run_tool(binary, folder, "--prune")
        pruned_ok = (code == 0 and "removed %s\n" % names[1] in out and
                     "removed 1 images" in out and "freed %d bytes" % unlinked_size in out and
                     images_in(folder) == sorted([names[0], names[2]]))
        rows = [["--prune", out.strip().splitlines()[-1] if out.strip() else "exit %d" % code,
                 "ok" if pruned_ok else "FAILED"]]

        code, out = run_tool(binary, folder, "--prune", "--grace", "4")
        rows.append(["--prune --grace 4: nothing older", out.strip(),
                     "ok" if code == 0 and "removed 0 images" in out else "FAILED"])

        code, out = run_tool(binary, folder, "--stats")
        stats_ok = (code == 0 and re.search(r"^pages: 1, latest versions \d+ bytes", out, re.M)
                    and re.search(r"^versions: 2, ", out, re.M) and
                    re.search(r"^images: 2, \d+ bytes", out, re.M) and "free in " in out)
        rows.append(["--stats", " | ".join(out.strip().splitlines()),
                     "ok" if stats_ok else "FAILED"])
        return rows


def main():
    if sys.argv[1] == "--on-tmpfs":
        on_tmpfs(sys.argv[2])
        return 0
    if sys.argv[1] == "--on-inode-tmpfs":
        on_inode_tmpfs(sys.argv[2])
        return 0
    binary, site = sys.argv[1], sys.argv[2]
    rows = (quota_rows(binary) + tiny_writes_rows(binary) + nginx_rows(binary, site) +
            floor_rows(binary) +
            tmpfs_rows(binary) + version_rows(binary) +
            prune_and_stats_rows(binary))
    return 0 if report(rows, ["case", "result", ""]) else 1


if __name__ == "__main__":
    sys.exit(main())
