#!/usr/bin/env python3
"""An https server for tests of certificate checks.

Usage: self_signed_server.py CERTIFICATE KEY

Listens on a free loopback port with the certificate and key given (PEM files), prints
"ready <port>" on standard output once it accepts connections, and answers a client that
accepts the certificate (HTTP/1.1, GET and HEAD):

  /unframed          5000 bytes without a length or chunks, then close_notify and the close
  /unframed-abrupt   the same, closed without close_notify (a cut connection looks so)
  anything else      an empty catalogue ("[]") with its length; the connection stays open

Stops when the process that started it is gone.
"""

import http.server
import os
import ssl
import sys
import threading
import time


UNFRAMED_BODY = bytes(i % 251 for i in range(5000))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_HEAD(self):
        self.answer(with_body=False)

    def do_GET(self):
        self.answer(with_body=True)

    def answer(self, with_body):
        if self.path in ("/unframed", "/unframed-abrupt"):
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            if with_body:
                self.wfile.write(UNFRAMED_BODY)
            self.wfile.flush()
            if self.path == "/unframed":
                try:
                    self.connection.unwrap()  # sends close_notify
                except (OSError, ValueError):
                    pass
            # Otherwise the socket is closed under the TLS layer: no close_notify.
            return
        body = b"[]"
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if with_body:
            self.wfile.write(body)

    def log_message(self, fmt, *args):  # quiet
        pass


def main():
    certificate, key = sys.argv[1], sys.argv[2]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    # A client that refuses the certificate ends the handshake inside accept(); socketserver
    # drops that connection (ssl.SSLError is an OSError) and goes on listening.
    server.socket = context.wrap_socket(server.socket, server_side=True)

    parent = os.getppid()

    def watch_parent():
        while os.getppid() == parent:
            time.sleep(0.5)
        server.shutdown()

    threading.Thread(target=watch_parent, daemon=True).start()

    print("ready %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
