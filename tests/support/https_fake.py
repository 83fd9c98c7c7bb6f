# What the HTTPS fakes of outside services share: the record of the requests they saw and the
# answers the test queued for them, a handler that answers whole responses (or floods the
# reader), closes each connection and serves the test's /__control/ paths, and a threaded
# server behind a test certificate.
#
#   GET  /__control/requests   every recorded request, oldest first, as a JSON array
#   POST /__control/push       {"<push_key>": KEY, "action": {...}} queues one answer for KEY
import http.server
import json
import ssl
import threading


class Script:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []
        self.queues = {}

    def push(self, key, action):
        with self.lock:
            self.queues.setdefault(key, []).append(action)

    def record(self, entry, key):
        """Keeps the request; gives the next queued answer for its key, or None."""
        with self.lock:
            self.requests.append(entry)
            queue = self.queues.get(key) or []
            return queue.pop(0) if queue else None

    def listing(self):
        with self.lock:
            return json.dumps(self.requests)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    script = None     # the fake's Script
    push_key = "key"  # the member of a push order that names what it is for

    def read_body(self):
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def answer(self, status, body, headers=(), content_type="application/json"):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def flood(self, size, announced=False):
        """An answer of `size` bytes or more (a JSON object), written a MiB at a time for as long
        as the reader takes it; its length announced, or ended by the end of the connection."""
        chunk = b"a" * (1 << 20)
        chunks = -(-size // len(chunk))
        head, tail = b'{"x":"', b'"}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        if announced:
            self.send_header("Content-Length", str(len(head) + chunks * len(chunk) + len(tail)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        try:
            self.wfile.write(head)
            for _ in range(chunks):
                self.wfile.write(chunk)
            self.wfile.write(tail)
        except OSError:
            pass  # the reader stopped taking it

    def answer_control(self, body=None):
        """Answers the test's own requests; False for every other path."""
        if self.command == "GET" and self.path == "/__control/requests":
            self.answer(200, self.script.listing())
            return True
        if self.command == "POST" and self.path == "/__control/push":
            order = json.loads(body)
            self.script.push(order[self.push_key], order["action"])
            self.answer(200, "{}")
            return True
        return False

    def log_message(self, *args):
        pass


def serve(handler, address, port, cert_file, key_file):
    server = http.server.ThreadingHTTPServer((address, port), handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_file, key_file)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.serve_forever()
