#!/usr/bin/env python3
"""A loopback HTTPS file server for the updater's tests.

Usage: https_server.py ROOT CERT KEY. Serves ROOT on 127.0.0.1 on a port the kernel picks and
prints that port on the first line of standard output. Three path prefixes misbehave on purpose:
/stall/<file> sends the headers and a few bytes, then nothing; /truncated/<file> announces the
whole length and closes after half of the body; /trickle/<file> sends the whole body, 8 bytes
every 0.1 s (never idle for long, never fast).
"""
import http.server
import os
import ssl
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        mode = None
        for prefix in ("/stall/", "/truncated/", "/trickle/"):
            if path.startswith(prefix):
                mode = prefix.strip("/")
                path = "/" + path[len(prefix):]
        file = os.path.realpath(os.path.join(ROOT, path.lstrip("/")))
        if not file.startswith(ROOT + os.sep) or not os.path.isfile(file):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(file, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if mode == "stall":
            self.wfile.write(body[:16])
            self.wfile.flush()
            time.sleep(3600)
        elif mode == "trickle":
            try:
                for start in range(0, len(body), 8):
                    self.wfile.write(body[start:start + 8])
                    self.wfile.flush()
                    time.sleep(0.1)
            except OSError:
                pass  # the client gave up, as it should
        elif mode == "truncated":
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
        else:
            self.wfile.write(body)


ROOT = os.path.realpath(sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
