# The test URL's server of the proxy tests: /generate_204 answers 204 with an empty body,
# /status/N answers N, /echo/TEXT answers 200 with TEXT percent-decoded as the body, and
# /gate/NAME answers 204 once the file NAME exists in the gate directory (the third argument), so
# a test holds a probe's request while it looks at what the probe started; /whoami answers 200
# with the "user:password" of the request's Basic authorization as the body.
#
#   lab_web_server.py HOST PORT GATE_DIR
import base64
import http.server
import os
import sys
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        code, body = 200, b"hello from the lab\n"
        if self.path == "/generate_204":
            code, body = 204, b""
        elif self.path.startswith("/status/"):
            code = int(self.path.split("/")[2])
        elif self.path.startswith("/echo/"):
            body = urllib.parse.unquote(self.path[len("/echo/"):]).encode()
        elif self.path == "/whoami":
            authorization = self.headers.get("Authorization") or ""
            body = base64.b64decode(authorization[6:]) if authorization.startswith("Basic ") else b""
        elif self.path.startswith("/gate/"):
            gate = os.path.join(sys.argv[3], os.path.basename(self.path))
            deadline = time.monotonic() + 600
            while not os.path.exists(gate) and time.monotonic() < deadline:
                time.sleep(0.02)
            code, body = 204, b""
        self.send_response(code)
        if code != 204:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), Handler).serve_forever()
