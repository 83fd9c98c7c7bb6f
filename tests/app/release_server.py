# A stand-in for the release download server: serves the files of one directory, over HTTPS with
# a test certificate, or over plain HTTP when the certificate argument is "-". Arguments after the
# directory are "PATH=LOCATION" pairs: those paths answer with a redirect to the location.
import functools
import http.server
import ssl
import sys

port, cert, key, root = sys.argv[1:5]
redirects = dict(pair.split("=", 1) for pair in sys.argv[5:])


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path in redirects:
            self.send_response(302)
            self.send_header("Location", redirects[self.path])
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
server.serve_forever()
