#!/usr/bin/env python3
"""An https server for tests of certificate checks.

Usage: self_signed_server.py CERTIFICATE KEY

Listens on a free loopback port with the certificate and key given (PEM files), prints
"ready <port>" on standard output once it accepts connections, and answers every GET with an
empty catalogue ("[]") to a client that accepts the certificate. Stops when the process that
started it is gone.
"""

import http.server
import os
import ssl
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"[]"
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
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
