#!/usr/bin/env python3
"""Stand-in for the firmware catalogue service, for tests and measurements.

Listens on the loopback interface only. Answers

  GET /api/v2/firmwares?model=..&pid=..&vid=..   the catalogue: a JSON array of entries
  GET /files/<model>.bin                          a file: from --files-dir if present there,
                                                  else deterministic bytes (see file_bytes)
  GET /                                           a page for the reachability probe
  GET /redirect/<n>[?then=<address>]              n redirects in a row, then a small page (or
                                                  a last redirect to <address>)

HEAD answers the same headers as GET, without the body. Complete answers keep the connection
open for the next request (HTTP/1.1) unless keep_alive is off; answers that are slow, stalled,
cut short or without a length close it. Every request is recorded. Control endpoints:

  GET  /__requests     JSON list of the recorded requests (method, path, query, params in order)
  GET  /__stats        bytes written per path
  GET  /__connections  {"opened": connections that carried a request other than these control
                       ones, "open": those still open}
  POST /__drop         closes every open connection of those, as a server's idle time-out would
  POST /__config       JSON object merged into the settings below; answers the settings
  POST /__reset        forgets the recorded requests and connections, restores the start settings

Settings (also command-line switches, see --help):

  catalogue         normal | several | empty_array | object | bad_json | deep | missing_url |
                    missing_firmware | not_object | file_url | http_remote | huge | stall |
                    slow | empty_body
  catalogue_status  status of the catalogue answer (an error status comes with a body that is
                    a well-formed catalogue, so a client that parses it is caught)
  file              normal | stall | slow | truncated | empty | huge (announced length) |
                    endless (no length, data until the client goes) | unframed (no length and
                    no chunks: the whole file, then the connection is closed) |
                    unframed_truncated (the same with only its first half)
  file_status       status of file answers (an error status comes with a body)
  version           the entries' "version" (any JSON value)
  entry_url         when set, the first entry's firmware "url" as it is given (any text: an
                    address with controls in it, one that is not loopback, ...)
  file_size         size of generated files; file_sizes: {"<model>": size} overrides per model
  probe             normal | empty | stall;  probe_status, probe_size
  slow_chunk, slow_delay   slow answers: bytes per piece and seconds between pieces
  stall_seconds     how long a stalled answer holds the connection open without sending
  huge_size         announced length of a huge file
  keep_alive        false: every answer closes its connection
  redirect_delay    seconds each redirect waits before it answers
  catalogue_redirect, file_redirect
                    when set, the catalogue query / a file answers 302 to this address instead
                    (unless its query has direct=1); {base}, {port}, {model} and {query} (the
                    request's query) are filled in, e.g. "{base}/files/{model}.bin?direct=1"
  integrity         list of integrity keys put into the entry with the served file's true
                    values: size, sha256, md5, firmware.size, firmware.sha256, firmware.md5
  integrity_wrong   list of those keys whose value is made wrong: "size" one less than the file,
                    "firmware.size" one more, a digest that of other bytes
  sndbuf            socket send buffer of each connection in bytes (0: the system's), so that
                    the bytes counted as sent come close to what a client actually received

Prints "PORT <n>" on its first line of standard output once it listens (--port 0 picks a
free port).
"""

import argparse
import copy
import hashlib
import json
import os
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

LOOPBACK_HOSTS = ("127.0.0.1", "::1", "localhost")

DEFAULTS = {
    "catalogue": "normal",
    "catalogue_status": 200,
    "file": "normal",
    "file_status": 200,
    "version": "2.1",
    "entry_url": "",
    "file_size": 4096,
    "file_sizes": {},
    "files_dir": "",
    "probe": "normal",
    "probe_status": 200,
    "probe_size": 100 * 1024,
    "slow_chunk": 64,
    "slow_delay": 0.2,
    "stall_seconds": 600.0,
    "huge_size": 300 * 1024 * 1024,
    "sndbuf": 0,
    "keep_alive": True,
    "redirect_delay": 0.0,
    "catalogue_redirect": "",
    "file_redirect": "",
    "integrity": [],
    "integrity_wrong": [],
}


def file_bytes(model, size):
    """Deterministic content of a generated file: byte i = (seed + 7*i + (i >> 8)) mod 256,
    seed = sum of the model name's bytes mod 256."""
    seed = sum(model.encode()) & 0xFF
    return bytes((seed + 7 * i + (i >> 8)) & 0xFF for i in range(size))


class State:
    def __init__(self, settings):
        self.lock = threading.Lock()
        self.start = copy.deepcopy(settings)
        self.settings = copy.deepcopy(settings)
        self.requests = []
        self.bytes_sent = {}
        self.connections = set()  # sockets of counted connections still open
        self.opened = 0
        self.log_path = None

    def snapshot(self):
        with self.lock:
            return copy.deepcopy(self.settings)

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)
        if self.log_path:
            with open(self.log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps(entry) + "\n")

    def count(self, path, n):
        with self.lock:
            self.bytes_sent[path] = self.bytes_sent.get(path, 0) + n


class Handler(BaseHTTPRequestHandler):
    server_version = "CatalogueTestServer/1"
    protocol_version = "HTTP/1.1"
    state = None  # set by main
    head_only = False
    counted = False

    def log_message(self, fmt, *args):  # quiet
        pass

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ConnectionResetError, BrokenPipeError):
            # A client that has what it wanted may reset a kept connection instead of closing it.
            self.close_connection = True

    def finish(self):
        with self.state.lock:
            self.state.connections.discard(self.connection)
        super().finish()

    def count_connection(self):
        """Counts this connection once, at its first request that is not a control one."""
        if not self.counted:
            self.counted = True
            with self.state.lock:
                self.state.opened += 1
                self.state.connections.add(self.connection)

    def setup(self):
        super().setup()
        sndbuf = int(self.state.snapshot().get("sndbuf") or 0)
        if sndbuf > 0:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, sndbuf)

    # ---------------------------------------------------------------- helpers
    def base_address(self):
        host, port = self.server.server_address[:2]
        if ":" in host:
            host = "[" + host + "]"
        return "http://%s:%d" % (host, port)

    def write(self, data):
        """Sends part of a body; False when the client is gone or a HEAD wants no body."""
        if self.head_only:
            return False
        try:
            self.wfile.write(data)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            return False
        self.state.count(urlsplit(self.path).path, len(data))
        return True

    def send_head(self, status, length, content_type, keep=False):
        """keep: the connection stays open for the next request, if keep_alive allows it."""
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        if length is not None:
            self.send_header("Content-Length", str(length))
        if not (keep and self.state.snapshot()["keep_alive"]):
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()

    def answer(self, status, body, content_type="application/octet-stream", mode="normal", settings=None):
        settings = settings or {}
        if mode == "stall":
            if self.head_only:
                # Without a body to hold back, a stalled server holds back its headers.
                self.hold(settings["stall_seconds"])
                return
            self.send_head(status, len(body) if body else 1, content_type)
            self.hold(settings["stall_seconds"])
            return
        if mode == "slow":
            self.send_head(status, len(body), content_type)
            chunk = max(1, int(settings["slow_chunk"]))
            for at in range(0, len(body), chunk):
                if not self.write(body[at:at + chunk]):
                    return
                time.sleep(float(settings["slow_delay"]))
            return
        if mode == "truncated":
            self.send_head(status, len(body), content_type)
            self.write(body[: len(body) // 2])
            return
        if mode in ("unframed", "unframed_truncated"):
            # Neither a length nor chunks: only the close of the connection ends the body.
            self.send_head(status, None, content_type)
            self.write(body if mode == "unframed" else body[: len(body) // 2])
            return
        self.send_head(status, len(body), content_type, keep=True)
        self.write(body)

    def hold(self, seconds):
        """Keeps the connection open without sending until the client goes or time is up."""
        deadline = time.monotonic() + float(seconds)
        self.connection.settimeout(0.2)
        while time.monotonic() < deadline:
            try:
                if self.connection.recv(1) == b"":
                    return
            except OSError as error:
                if "timed out" not in str(error):
                    return

    def fill_in(self, template, model="", query=""):
        return (template.replace("{base}", self.base_address())
                .replace("{port}", str(self.server.server_address[1]))
                .replace("{model}", model).replace("{query}", query))

    def redirect(self, location):
        delay = float(self.state.snapshot()["redirect_delay"])
        if delay > 0:
            time.sleep(delay)
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        if not self.state.snapshot()["keep_alive"]:
            self.send_header("Connection", "close")
        self.end_headers()

    def add_integrity(self, entry, model, settings):
        """Puts the integrity keys asked for into the entry, with the served file's values."""
        content = self.file_content(model, settings)
        wrong = set(settings["integrity_wrong"])
        for key in settings["integrity"]:
            target, name = (entry["firmware"], key[len("firmware."):]) if key.startswith("firmware.") else (entry, key)
            if name == "size":
                value = len(content) + ((-1 if key == "size" else 1) if key in wrong else 0)
            else:
                digest = getattr(hashlib, name)
                value = digest(content + (b"x" if key in wrong else b"")).hexdigest()
            target[name] = value

    def catalogue_entries(self, model, settings, status_ok=True):
        base = self.base_address()
        version = settings["version"]
        url = settings["entry_url"] or "%s/files/%s.bin" % (base, model)
        entry = {"id": 1, "version": version, "firmware": {"url": url}}
        self.add_integrity(entry, model, settings)
        mode = settings["catalogue"] if status_ok else "normal"
        if mode == "several":
            second = {"id": 2, "version": "9.9", "firmware": {"url": "%s/files/%s-second.bin" % (base, model)}}
            return json.dumps([entry, second])
        if mode == "empty_array":
            return "[]"
        if mode == "object":
            return json.dumps(entry)
        if mode == "bad_json":
            return '[{"version": "2.1", "firmware": {"url": '
        if mode == "deep":
            return "[" * 200000
        if mode == "missing_url":
            return json.dumps([{"id": 1, "version": version, "firmware": {"id": 7}}])
        if mode == "missing_firmware":
            return json.dumps([{"id": 1, "version": version}])
        if mode == "not_object":
            return "[42]"
        if mode == "file_url":
            return json.dumps([{"version": version, "firmware": {"url": "file:///etc/hostname"}}])
        if mode == "http_remote":
            return json.dumps([{"version": version, "firmware": {"url": "http://example.com/files/%s.bin" % model}}])
        if mode == "huge":
            return json.dumps([dict(entry, pad="x" * (2 * 1024 * 1024))])
        if mode == "empty_body":
            return ""
        return json.dumps([entry])

    # ---------------------------------------------------------------- routes
    def do_HEAD(self):
        self.head_only = True
        try:
            self.do_GET()
        finally:
            self.head_only = False

    def do_GET(self):
        parts = urlsplit(self.path)
        if not parts.path.startswith("/__"):
            self.count_connection()
            self.state.record({
                "method": "HEAD" if self.head_only else "GET",
                "path": parts.path,
                "query": parts.query,
                "params": parse_qsl(parts.query, keep_blank_values=True),
            })
        settings = self.state.snapshot()

        if parts.path == "/__requests":
            with self.state.lock:
                body = json.dumps(self.state.requests).encode()
            return self.answer(200, body, "application/json")
        if parts.path == "/__stats":
            with self.state.lock:
                body = json.dumps(self.state.bytes_sent).encode()
            return self.answer(200, body, "application/json")
        if parts.path == "/__connections":
            with self.state.lock:
                body = json.dumps({"opened": self.state.opened, "open": len(self.state.connections)}).encode()
            return self.answer(200, body, "application/json")

        if parts.path == "/api/v2/firmwares":
            params = dict(parse_qsl(parts.query))
            model = params.get("model", "")
            if settings["catalogue_redirect"] and "direct" not in params:
                return self.redirect(self.fill_in(settings["catalogue_redirect"], model, parts.query))
            status = int(settings["catalogue_status"])
            ok = 200 <= status < 300
            body = self.catalogue_entries(model, settings, ok).encode()
            mode = settings["catalogue"] if settings["catalogue"] in ("stall", "slow") else "normal"
            return self.answer(status, body, "application/json", mode, settings)

        if parts.path.startswith("/files/") and parts.path.endswith(".bin"):
            model = parts.path[len("/files/"):-len(".bin")]
            if settings["file_redirect"] and "direct" not in dict(parse_qsl(parts.query)):
                return self.redirect(self.fill_in(settings["file_redirect"], model, parts.query))
            status = int(settings["file_status"])
            mode = settings["file"]
            if mode in ("huge", "endless") and not self.head_only:
                # huge: a very large announced length; endless: no length, data until the client goes.
                length = int(settings["huge_size"]) if mode == "huge" else None
                self.send_head(status, length, "application/octet-stream")
                block = file_bytes(model, 64 * 1024)
                sent = 0
                while length is None or sent < length:
                    if not self.write(block):
                        return None
                    sent += len(block)
                return None
            if mode == "empty":
                return self.answer(status, b"")
            body = self.file_content(model, settings)
            if not 200 <= status < 300:
                body = b"error page " + body[:64]
            return self.answer(status, body, "application/octet-stream", mode, settings)

        if parts.path.startswith("/redirect/"):
            left = int(parts.path[len("/redirect/"):] or 0)
            then = dict(parse_qsl(parts.query)).get("then", "")
            if left > 0:
                return self.redirect("/redirect/%d" % (left - 1) + ("?" + parts.query if parts.query else ""))
            if then:
                return self.redirect(self.fill_in(then))
            return self.answer(200, b"arrived", "text/plain")

        if parts.path == "/":
            mode = settings["probe"]
            if mode == "empty":
                return self.answer(int(settings["probe_status"]), b"", "text/html")
            page = (b"<html>" + b"p" * max(0, int(settings["probe_size"]) - 13) + b"</html>")
            return self.answer(int(settings["probe_status"]), page, "text/html",
                               "stall" if mode == "stall" else "normal", settings)

        return self.answer(404, b"not found", "text/plain")

    def file_content(self, model, settings):
        directory = settings.get("files_dir") or ""
        if directory:
            path = os.path.join(directory, os.path.basename(model) + ".bin")
            if os.path.isfile(path):
                with open(path, "rb") as source:
                    return source.read()
        size = int(settings["file_sizes"].get(model, settings["file_size"]))
        return file_bytes(model, size)

    def do_POST(self):
        parts = urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length > 0 else b""
        if parts.path == "/__config":
            try:
                change = json.loads(raw.decode() or "{}")
                if not isinstance(change, dict):
                    raise ValueError("not an object")
            except ValueError as error:
                return self.answer(400, str(error).encode(), "text/plain")
            with self.state.lock:
                self.state.settings.update(change)
                body = json.dumps(self.state.settings).encode()
            return self.answer(200, body, "application/json")
        if parts.path == "/__drop":
            with self.state.lock:
                dropped = list(self.state.connections)
            for connection in dropped:
                try:
                    connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            return self.answer(200, json.dumps({"dropped": len(dropped)}).encode(), "application/json")
        if parts.path == "/__reset":
            with self.state.lock:
                self.state.requests.clear()
                self.state.bytes_sent.clear()
                self.state.opened = 0
                self.state.settings = copy.deepcopy(self.state.start)
            return self.answer(200, b"{}", "application/json")
        return self.answer(404, b"not found", "text/plain")


def main(argv=None):
    parser = argparse.ArgumentParser(description="Loopback stand-in for the firmware catalogue service.")
    parser.add_argument("--host", default="127.0.0.1", choices=LOOPBACK_HOSTS, help="loopback address to listen on")
    parser.add_argument("--port", type=int, default=0, help="port (0: a free one)")
    parser.add_argument("--log", default="", help="append every request to this file as JSON lines")
    parser.add_argument("--files-dir", default="", help="serve <model>.bin from this folder when present")
    parser.add_argument("--catalogue", default=DEFAULTS["catalogue"])
    parser.add_argument("--catalogue-status", type=int, default=DEFAULTS["catalogue_status"])
    parser.add_argument("--file", default=DEFAULTS["file"])
    parser.add_argument("--file-status", type=int, default=DEFAULTS["file_status"])
    parser.add_argument("--file-size", type=int, default=DEFAULTS["file_size"])
    parser.add_argument("--version", dest="version", default=DEFAULTS["version"], help="entries' version text")
    parser.add_argument("--version-json", default="", help="entries' version as a JSON value (e.g. 2)")
    parser.add_argument("--entry-url", default="", help="the first entry's firmware url, as given")
    parser.add_argument("--probe", default=DEFAULTS["probe"])
    parser.add_argument("--probe-size", type=int, default=DEFAULTS["probe_size"])
    parser.add_argument("--slow-delay", type=float, default=DEFAULTS["slow_delay"])
    parser.add_argument("--stall-seconds", type=float, default=DEFAULTS["stall_seconds"])
    parser.add_argument("--sndbuf", type=int, default=0, help="socket send buffer per connection (bytes)")
    parser.add_argument("--exit-with-parent", action="store_true",
                        help="stop when the process that started the server is gone (a crashed test)")
    args = parser.parse_args(argv)

    version = json.loads(args.version_json) if args.version_json else args.version

    settings = copy.deepcopy(DEFAULTS)
    settings.update({
        "catalogue": args.catalogue,
        "catalogue_status": args.catalogue_status,
        "file": args.file,
        "file_status": args.file_status,
        "file_size": args.file_size,
        "version": version,
        "entry_url": args.entry_url,
        "files_dir": args.files_dir,
        "probe": args.probe,
        "probe_size": args.probe_size,
        "slow_delay": args.slow_delay,
        "stall_seconds": args.stall_seconds,
        "sndbuf": args.sndbuf,
    })

    Handler.state = State(settings)
    Handler.state.log_path = args.log or None

    server_class = ThreadingHTTPServer
    if ":" in args.host:
        class V6Server(ThreadingHTTPServer):
            address_family = socket.AF_INET6

        server_class = V6Server
    host = "127.0.0.1" if args.host == "localhost" else args.host
    server = server_class((host, args.port), Handler)
    server.daemon_threads = True

    if args.exit_with_parent:
        parent = os.getppid()

        def watch_parent():
            while os.getppid() == parent:
                time.sleep(0.5)
            server.shutdown()

        threading.Thread(target=watch_parent, daemon=True).start()

    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
