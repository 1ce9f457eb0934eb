# SPDX-License-Identifier: MIT
"""What the service's hostile-client tests share: the real server process, raw exchanges that keep
sending while the reply comes, the service's peak memory, and the tool's own requests."""
import os
import re
import socket
import struct
import subprocess
import tempfile
import threading
import time
import zlib

from concurrent_uploads import form_body

LINK = re.compile(rb'value="([^"]*)">\s+Direct link to image')
BOUNDARY = b"5c0ffee0-hostile-clients-boundary"
PAGE_ID = "00112233445566778899aabbccddeeff"


def png(width=8, height=8, noise=False):
    """A valid PNG, made here so that the tests need no imaging library; with noise its pixels
    are random, so that it is about as large as its pixels."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))
    if noise:
        rows = b"".join(b"\x00" + os.urandom(width * 3) for _ in range(height))
    else:
        rows = b"".join(b"\x00" + bytes((x * 31 + y * 17) % 256 for x in range(width * 3))
                        for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b""))


def start_service(command, log_file):
    """Starts opisgen-server on port 0, its standard error into `log_file`; (process, the port it
    listens on), read from its first line."""
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=log_file)
    line = process.stdout.readline().decode()
    match = re.match(r"opisgen-server listening on http://127\.0\.0\.1:(\d+)$", line)
    if not match:
        raise RuntimeError("the server did not start: " + line)
    return process, int(match.group(1))


class Server:
    """opisgen-server on a free loopback port over a temporary data folder, its standard error
    in a file beside the folder."""

    def __init__(self, binary, *extra, wrapper=()):
        """`wrapper`: a command that runs the server, such as prlimit with its limits."""
        self.folder = tempfile.TemporaryDirectory()
        self.log_file = tempfile.TemporaryFile()
        self.process, self.port = start_service(
            [*wrapper, binary, "--port", "0", "--data-dir", self.folder.name, *extra],
            self.log_file)

    def peak_memory(self):
        """The service's peak resident memory so far, in bytes (VmHWM)."""
        with open("/proc/%d/status" % self.process.pid) as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
        raise RuntimeError("no VmHWM")

    def open_connections(self):
        """The sockets the service holds open, its listening one included."""
        folder = "/proc/%d/fd" % self.process.pid
        links = []
        for name in os.listdir(folder):
            try:
                links.append(os.readlink(os.path.join(folder, name)))
            except OSError:
                pass
        return sum(1 for link in links if link.startswith("socket:"))

    def images_folder(self):
        return os.path.join(self.folder.name, "images")

    def stored_images(self):
        folder = self.images_folder()
        # Everything but the folder of the instances' lock files, half-written files included.
        return ([name for name in os.listdir(folder) if name != ".instances"]
                if os.path.isdir(folder) else [])

    def log(self):
        self.log_file.seek(0)
        return self.log_file.read().decode(errors="replace")

    def stop(self):
        self.process.terminate()
        self.process.wait(60)
        self.folder.cleanup()
        self.log_file.close()


def wait_until(condition, what, limit=60, interval=0.05):
    """Polls `condition` until it holds; raises after `limit` seconds, naming `what` was awaited."""
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("waited %d s in vain until %s" % (limit, what))
        time.sleep(interval)


def parallel(count, action):
    """The results of `action` run `count` times at once, each in a thread of its own."""
    results = [None] * count

    def run(index):
        results[index] = action()
    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results


def tcp_queues():
    """{(local port, remote port): (send queue, receive queue)} of the machine's IPv4 TCP
    sockets, in bytes, as the kernel tells them."""
    queues = {}
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            local, remote = (int(address.split(":")[1], 16) for address in fields[1:3])
            queues[(local, remote)] = tuple(int(size, 16) for size in fields[4].split(":"))
    return queues


def read_by_server(server_port, client_ports):
    """Whether the server has read all that these client ports sent it, or closed them: no byte
    waits in its sockets' receive queues, the queues of connections it has not accepted yet
    included."""
    queues = tcp_queues()
    return all(queues.get((server_port, port), (0, 0))[1] == 0 for port in client_ports)


def connect(port, source="127.0.0.1", timeout=60):
    """A connection to 127.0.0.1:port from the given loopback source address."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    sock.bind((source, 0))
    sock.connect(("127.0.0.1", port))
    return sock


def read_reply(sock):
    """(status, headers, body) of one reply, or (0, b"", b"") when the connection ended first."""
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            piece = sock.recv(65536)
            if not piece:
                return 0, b"", b""
            data += piece
        head, body = data.split(b"\r\n\r\n", 1)
        length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
        while length and len(body) < int(length.group(1)):
            piece = sock.recv(65536)
            if not piece:
                break
            body += piece
        return int(head.split(b" ", 2)[1]), head, body
    except OSError:
        return 0, b"", b""


def answers_summary(results, p95_bound, max_bound):
    """What a timed client got, from its (status, seconds) answers, and whether every answer was
    200 within the bounds of its p95 and slowest."""
    times = sorted(seconds for _, seconds in results)
    statuses = sorted(set(status for status, _ in results))
    p95 = times[int(len(times) * 0.95)] if times else 99
    good = statuses == [200] and p95 <= p95_bound and times[-1] <= max_bound
    return "%d answered %s, p95 %.2f s, max %.2f s" % (
        len(times), statuses, p95, times[-1] if times else 99), good


def exchange(port, head, body_pieces=(), source="127.0.0.1", sent_whole=None):
    """Sends the head, then the body pieces from a second thread while the reply is read, as a
    client that stops sending when it is answered. Returns (status, body, seconds taken); with a
    list as `sent_whole`, appends whether the whole body went out."""
    started = time.monotonic()
    sock = connect(port, source)
    sock.sendall(head)
    answered = threading.Event()
    whole = [False]

    def send():
        try:
            for piece in body_pieces:
                if answered.is_set():
                    return
                sock.sendall(piece)
            whole[0] = True
        except OSError:
            pass

    sender = threading.Thread(target=send)
    sender.start()
    status, _, body = read_reply(sock)
    answered.set()
    sock.close()
    sender.join()
    if sent_whole is not None:
        sent_whole.append(whole[0])
    return status, body, time.monotonic() - started


def upload(port, image, source="127.0.0.1"):
    """The tool's upload of one image: (status, link)."""
    body = form_body(BOUNDARY, image, b"thumbs.png", b"image/png")
    head = (b"POST /up.php HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" +
            BOUNDARY + b"\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body))
    status, reply, _ = exchange(port, head, [body], source)
    match = LINK.search(reply)
    return status, match.group(1).decode() if match else ""


def prepare(port, page_id=PAGE_ID, source="127.0.0.1"):
    body = ("mi=report&th=http%3A%2F%2Fh%2Ft.png&fn=a.mkv&sc=&id=" + page_id).encode()
    head = (b"POST /generator/prepare.php HTTP/1.1\r\nHost: x\r\nContent-Type: "
            b"application/x-www-form-urlencoded\r\nContent-Length: %d\r\n"
            b"Connection: close\r\n\r\n" % len(body))
    return exchange(port, head, [body], source)[0]


def get(port, target, source="127.0.0.1"):
    """(status, seconds) of a GET on a new connection."""
    status, _, seconds = exchange(
        port, b"GET " + target.encode() + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        source=source)
    return status, seconds


def report(rows, columns):
    """Prints a table of results and returns whether every row passed."""
    widths = [max(len(str(row[i])) for row in rows + [columns]) for i in range(len(columns))]
    for row in [columns] + rows:
        print("  ".join(str(cell).ljust(width) for cell, width in zip(row, widths)))
    return all(row[-1] == "ok" for row in rows)


def resident_mb(pid):
    """The process's resident memory now, in MiB."""
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) // 1024
    return 0
