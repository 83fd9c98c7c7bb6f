"""Small traffic peers for the network-control tests, run inside test namespaces.

serve PORT COUNT        listen on every address; send COUNT bytes to each client, then close
text PORT TEXT          listen on every address; send TEXT to each client, then close
loopback-text PORT TEXT as text, listening on 127.0.0.1 alone
sink PORT               listen on every address; read and drop whatever clients send
hold PORT               listen on every address; accept and keep every connection open
fetch HOST PORT         connect, read to the end; print {"bytes": n, "seconds": s}
connect HOST PORT N     open N connections one after another and keep them; print each outcome
send HOST PORT BYTES    connect, send BYTES bytes, close
udp HOST PORT BYTES     send one datagram of BYTES bytes
"""

import json
import socket
import sys
import threading
import time


def listener(port, loopback_only=False):
    if loopback_only:
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind(("127.0.0.1", port))
    else:
        server = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        server.bind(("::", port))
    server.listen(256)
    return server


def serve_forever(port, handle, loopback_only=False):
    server = listener(port, loopback_only)
    print("listening", flush=True)
    while True:
        client, _ = server.accept()
        threading.Thread(target=handle, args=(client,), daemon=True).start()


def send_and_close(payload):
    def handle(client):
        try:
            client.sendall(payload)
        finally:
            client.close()
    return handle


def drain(client):
    while client.recv(65536):
        pass
    client.close()


def connect(host, port, timeout=5):
    return socket.create_connection((host, port), timeout=timeout)


def main(args):
    mode = args[0]
    if mode == "serve":
        serve_forever(int(args[1]), send_and_close(b"x" * int(args[2])))
    elif mode == "text":
        serve_forever(int(args[1]), send_and_close(args[2].encode()))
    elif mode == "loopback-text":
        serve_forever(int(args[1]), send_and_close(args[2].encode()), loopback_only=True)
    elif mode == "sink":
        serve_forever(int(args[1]), drain)
    elif mode == "hold":
        held = []
        serve_forever(int(args[1]), held.append)
    elif mode == "fetch":
        started = time.monotonic()
        received = 0
        with connect(args[1], int(args[2]), timeout=30) as client:
            while True:
                piece = client.recv(65536)
                if not piece:
                    break
                received += len(piece)
        print(json.dumps({"bytes": received, "seconds": time.monotonic() - started}))
    elif mode == "connect":
        kept, outcomes = [], []
        for _ in range(int(args[3])):
            try:
                kept.append(connect(args[1], int(args[2])))
                outcomes.append("ok")
            except ConnectionRefusedError:
                outcomes.append("refused")
            except OSError as error:
                outcomes.append("error: %s" % error)
        print(json.dumps(outcomes))
    elif mode == "send":
        with connect(args[1], int(args[2])) as client:
            client.sendall(b"x" * int(args[3]))
    elif mode == "udp":
        family = socket.AF_INET6 if ":" in args[1] else socket.AF_INET
        with socket.socket(family, socket.SOCK_DGRAM) as sender:
            sender.sendto(b"x" * int(args[3]), (args[1], int(args[2])))
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main(sys.argv[1:])
