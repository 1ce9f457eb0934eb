#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Posts every image file of a folder to the server from 32 connections at once (as many as one
client may have waiting for the service's workers), laid out as the tool lays out its form, and
prints "FILE LINK" per image (LINK is "-" when none came back)."""
import http.client
import os
import queue
import re
import sys
import threading
import uuid

AT_ONCE = 32

PATTERN = re.compile(rb'value="([^"]*)">\s+Direct link to image')


def form_body(boundary, data, name, mime):
    def part_head(field, extra=b""):
        return (b"--" + boundary + b"\r\nContent-Disposition: form-data; name=\"" + field +
                b"\"" + extra)
    body = part_head(b"file_0", b"; filename=\"" + name + b"\"\r\nContent-Type: " + mime +
                     b"\r\n\r\n") + data + b"\r\n"
    body += part_head(b"file_1", b"; filename=\"\"\r\nContent-Type: application/octet-stream"
                      b"\r\n\r\n") + b"\r\n"
    for field, value in ((b"uptype", b"file"), (b"maxId", b""), (b"url", b""),
                         (b"maxNumber", b"2")):
        body += part_head(field) + b"\r\n\r\n" + value + b"\r\n"
    return body + b"--" + boundary + b"--\r\n"


def main():
    port = int(sys.argv[1])
    folder = sys.argv[2]
    names = sorted(os.listdir(folder))
    links = {}
    start = threading.Barrier(AT_ONCE)
    waiting = queue.Queue()
    for name in names:
        waiting.put(name)

    def upload(file_name):
        with open(os.path.join(folder, file_name), "rb") as f:
            data = f.read()
        mime = b"image/png" if file_name.endswith(".png") else b"image/jpeg"
        boundary = str(uuid.uuid4()).encode()
        body = form_body(boundary, data, file_name.encode(), mime)
        link = "-"
        try:
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
            connection.request("POST", "/up.php", body=body, headers={
                "Content-Type": "multipart/form-data; boundary=" + boundary.decode()})
            match = PATTERN.search(connection.getresponse().read())
            if match:
                link = match.group(1).decode()
            connection.close()
        except OSError as error:
            print("error " + file_name + ": " + str(error), file=sys.stderr)
        links[file_name] = link

    def uploader():
        start.wait()
        while True:
            try:
                upload(waiting.get_nowait())
            except queue.Empty:
                return

    threads = [threading.Thread(target=uploader) for _ in range(AT_ONCE)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for name in names:
        print(name, links[name])


if __name__ == "__main__":
    main()
