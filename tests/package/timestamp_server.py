#!/usr/bin/env python3
"""A time-stamp server for the signing test that answers no request: it
notes each one ("path content-type length" a line, into LOG) and answers
500. Its port goes into PORT_FILE once it listens.

  timestamp_server.py LOG PORT_FILE
"""
import http.server
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with open(sys.argv[1], "a") as f:
            f.write("%s %s %d\n" % (self.path, self.headers.get("Content-Type"), len(body)))
        self.send_response(500)
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(sys.argv[2], "w") as f:
    f.write(str(server.server_address[1]))
server.serve_forever()
