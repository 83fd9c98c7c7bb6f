# A web server that writes down every request it is sent, for tests that must see exactly what
# reached a server: one JSON line per request in LOG, {"line": the request line as sent, "local":
# the address it came in on, "headers": {name: value}}, answered 200 "ok". With CERT and KEY it
# speaks HTTPS. An address with ":" is IPv6; "::" takes IPv4 as well.
# Usage: request_log_server.py ADDRESS PORT LOG [CERT KEY]
import http.server
import json
import socket
import ssl
import sys
import threading

address, port, log_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self):
        entry = {"line": self.requestline, "local": self.connection.getsockname()[0],
                 "headers": dict(self.headers.items())}
        with lock, open(log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps(entry) + "\n")
        body = b"ok\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_OPTIONS = do_PATCH = answer

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6 if ":" in address else socket.AF_INET
    daemon_threads = True

    def server_bind(self):
        if self.address_family == socket.AF_INET6:
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


open(log_path, "a").close()
server = Server((address, port), Handler)
if len(sys.argv) > 5:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[4], sys.argv[5])
    server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
