# A stand-in for the release download server: serves the files of one directory, over HTTPS with
# a test certificate, or over plain HTTP when the certificate argument is "-". Arguments after the
# directory are "PATH=LOCATION" pairs: those paths answer with a redirect to the location, or,
# when the location is "stall", with the start of a large file and then nothing more. "{self}" in
# a location stands for this server's own base URL (its port is the kernel's pick).
import functools
import http.server
import ssl
import sys
import threading

port, cert, key, root = sys.argv[1:5]
redirects = dict(pair.split("=", 1) for pair in sys.argv[5:])


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if redirects.get(self.path) == "stall":
            self.send_response(200)
            self.send_header("Content-Length", str(64 * 1024 * 1024))
            self.end_headers()
            self.wfile.write(b"PK" + b"\0" * 1022)
            self.wfile.flush()
            threading.Event().wait()  # a server that stopped sending; the client must give up
            return
        if self.path in redirects:
            self.send_response(302)
            self.send_header("Location", redirects[self.path].replace("{self}", own_base_url))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        super().do_GET()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", int(port)), functools.partial(Handler, directory=root))
server.daemon_threads = True
if cert != "-":
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
own_base_url = f"{'https' if cert != '-' else 'http'}://127.0.0.1:{server.server_address[1]}"
# Port 0 lets the kernel pick; the fixture reads the port from this line.
print("listening", server.server_address[1], flush=True)
server.serve_forever()
