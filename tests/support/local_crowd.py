"""Many connections to a local port, as an account without privileges can hold them: silent ones,
or sign-in posts whose body comes a byte a second, naming another client in X-Real-IP. SOURCE is
one local address, or a network of them ("127.3.0.0/23"), whose addresses the connections are
spread over in turn. Each one the server ends is opened again at once, from its address. Prints
"holding N" once all are open, then keeps them until it is ended.

Usage: local_crowd.py PORT SOURCE COUNT [CLAIMED_ADDRESS]
"""
import ipaddress
import itertools
import selectors
import socket
import sys
import time

port, count = int(sys.argv[1]), int(sys.argv[3])
sources = itertools.cycle(str(host) for host in ipaddress.ip_network(sys.argv[2], strict=False).hosts())
claimed = sys.argv[4] if len(sys.argv) > 4 else ""
head = (f"POST /admin/login HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Real-IP: {claimed}\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 1000000\r\n\r\n").encode()
selector = selectors.DefaultSelector()


def open_one(source):
    connection = socket.socket()
    connection.bind((source, 0))
    connection.connect(("127.0.0.1", port))
    if claimed:
        connection.sendall(head)
    connection.setblocking(False)
    selector.register(connection, selectors.EVENT_READ, source)


for _ in range(count):
    open_one(next(sources))
print(f"holding {count}", flush=True)
last_trickle = time.monotonic()
while True:
    for key, _ in selector.select(timeout=0.5):
        try:
            ended = not key.fileobj.recv(65536)
        except OSError:
            ended = True
        if ended:
            selector.unregister(key.fileobj)
            key.fileobj.close()
            open_one(key.data)
    if claimed and time.monotonic() - last_trickle >= 1:
        last_trickle = time.monotonic()
        for key in list(selector.get_map().values()):
            try:
                key.fileobj.send(b"x")
            except OSError:
                pass
