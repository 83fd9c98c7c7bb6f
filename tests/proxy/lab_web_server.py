# The test URL's server of the proxy tests: /generate_204 answers 204 with an empty body,
# /status/N answers N, /echo/TEXT answers 200 with TEXT percent-decoded as the body.
import http.server
import sys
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
        self.send_response(code)
        if code != 204:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), Handler).serve_forever()
