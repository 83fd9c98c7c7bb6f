"""Small traffic peers for the network-control tests, run inside test namespaces.

serve PORT COUNT        listen on every address; send COUNT bytes to each client, then close
text PORT TEXT          listen on every address; send TEXT to each client, then close
loopback-text PORT TEXT as text, listening on 127.0.0.1 and ::1 alone; there it also answers
                        each UDP datagram with TEXT
sink PORT               listen on every address; read and drop whatever clients send
hold PORT               listen on every address; accept and keep every connection open
fetch HOST PORT [FROM]  connect (from the address FROM), read to the end; print {"bytes": n, "seconds": s}
connect HOST PORT N     open N connections one after another and keep them; print each outcome
send HOST PORT BYTES    connect, send BYTES bytes, close
udp HOST PORT BYTES     send one datagram of BYTES bytes
datagrams PORT          take UDP datagrams on every address; print "listening", then each one's text on a
                        line of its own
frames IFACE MAC SOURCE,DESTINATION,PORT...
                        send, in order, one UDP datagram "from SOURCE" per triple in a frame made by hand
                        (any source address, as no socket would send it) to the MAC address through IFACE
ask HOST PORT           send one UDP datagram and wait for the answer; print {"answer": text} or
                        {"error": text}
watch HOST STOP PORT... fetch from each port in turn until the file STOP exists; print "watching"
                        once every port has answered, and at the end {"fetches": n, "failures": n,
                        "longest_outage": s} (seconds a port answered nothing, from its first
                        failure to its next answer)
"""

import ipaddress
import json
import os
import random
import socket
import struct
import sys
import threading
import time


def listener(port, loopback_only=False):
    if loopback_only:
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind(("127.0.0.1", port))
        # The same service on ::1 and over UDP on both, bound before the listener answers, each
        # served on a thread of its own.
        v6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        v6.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        v6.bind(("::1", port))
        v6.listen(64)
        threading.Thread(target=serve_loopback_v6, args=(v6,), daemon=True).start()
        for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            datagrams = socket.socket(family, socket.SOCK_DGRAM)
            datagrams.bind((host, port))
            threading.Thread(target=answer_datagrams, args=(datagrams,), daemon=True).start()
    else:
        server = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        server.bind(("::", port))
    server.listen(256)
    return server


LOOPBACK_TEXT = b""


def serve_loopback_v6(server):
    while True:
        client, _ = server.accept()
        threading.Thread(target=send_and_close(LOOPBACK_TEXT), args=(client,), daemon=True).start()


def answer_datagrams(server):
    while True:
        _, sender = server.recvfrom(65536)
        server.sendto(LOOPBACK_TEXT, sender)


def fetch_once(host, port, timeout, source=None):
    received = 0
    with socket.create_connection((host, port), timeout=timeout,
                                  source_address=(source, 0) if source else None) as client:
        while True:
            piece = client.recv(65536)
            if not piece:
                return received
            received += len(piece)


def watch(host, stop, ports):
    fetches = failures = 0
    longest = 0.0
    down_since = {}
    answered_once = set()
    while not os.path.exists(stop):
        for port in ports:
            fetches += 1
            try:
                answered = fetch_once(host, port, 1) > 0
            except OSError:
                answered = False
            now = time.monotonic()
            if answered:
                if port in down_since:
                    longest = max(longest, now - down_since.pop(port))
                if len(answered_once) < len(ports):
                    answered_once.add(port)
                    if len(answered_once) == len(ports):
                        # Counted from here on: every port has been seen answering.
                        fetches = failures = 0
                        longest = 0.0
                        down_since.clear()
                        print("watching", flush=True)
            else:
                failures += 1
                down_since.setdefault(port, now)
    now = time.monotonic()
    for since in down_since.values():
        longest = max(longest, now - since)
    print(json.dumps({"fetches": fetches, "failures": failures, "longest_outage": longest}))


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


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total >> 16) + (total & 0xFFFF)
    return ~total & 0xFFFF


def udp_frame(own_mac, mac, source, destination, port, payload):
    source, destination = ipaddress.ip_address(source), ipaddress.ip_address(destination)
    length = 8 + len(payload)
    if destination.version == 4:
        pseudo = source.packed + destination.packed + struct.pack("!BBH", 0, socket.IPPROTO_UDP, length)
    else:
        pseudo = source.packed + destination.packed + struct.pack("!I3xB", length, socket.IPPROTO_UDP)
    sport = random.randint(20000, 60000)
    udp = struct.pack("!HHHH", sport, port, length, 0) + payload
    udp = udp[:6] + struct.pack("!H", checksum(pseudo + udp) or 0xFFFF) + udp[8:]
    if destination.version == 4:
        header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + length, 1, 0, 64, socket.IPPROTO_UDP, 0,
                             source.packed, destination.packed)
        header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
        kind = b"\x08\x00"
    else:
        header = struct.pack("!IHBB16s16s", 0x60000000, length, socket.IPPROTO_UDP, 64, source.packed,
                             destination.packed)
        kind = b"\x86\xdd"
    return bytes.fromhex(mac.replace(":", "")) + bytes.fromhex(own_mac.replace(":", "")) + kind + header + udp


def send_frames(interface, mac, triples):
    # One CPU for every frame: the peer takes them from one queue, in the order they were sent.
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    with open("/sys/class/net/%s/address" % interface) as f:
        own_mac = f.read().strip()
    with socket.socket(socket.AF_PACKET, socket.SOCK_RAW) as sender:
        sender.bind((interface, 0))
        for triple in triples:
            source, destination, port = triple.split(",")
            sender.send(udp_frame(own_mac, mac, source, destination, int(port), ("from " + source).encode()))


def print_datagrams(port):
    server = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    server.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    server.bind(("::", port))
    print("listening", flush=True)
    while True:
        print(server.recv(65536).decode(errors="replace"), flush=True)


def main(args):
    mode = args[0]
    if mode == "serve":
        serve_forever(int(args[1]), send_and_close(b"x" * int(args[2])))
    elif mode == "text":
        serve_forever(int(args[1]), send_and_close(args[2].encode()))
    elif mode == "loopback-text":
        global LOOPBACK_TEXT
        LOOPBACK_TEXT = args[2].encode()
        serve_forever(int(args[1]), send_and_close(args[2].encode()), loopback_only=True)
    elif mode == "sink":
        serve_forever(int(args[1]), drain)
    elif mode == "hold":
        held = []
        serve_forever(int(args[1]), held.append)
    elif mode == "fetch":
        started = time.monotonic()
        received = fetch_once(args[1], int(args[2]), 30, args[3] if len(args) > 3 else None)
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
    elif mode == "datagrams":
        print_datagrams(int(args[1]))
    elif mode == "frames":
        send_frames(args[1], args[2], args[3:])
    elif mode == "ask":
        family = socket.AF_INET6 if ":" in args[1] else socket.AF_INET
        with socket.socket(family, socket.SOCK_DGRAM) as asker:
            asker.settimeout(5)
            try:
                asker.sendto(b"?", (args[1], int(args[2])))
                print(json.dumps({"answer": asker.recv(65536).decode()}))
            except OSError as error:
                print(json.dumps({"error": str(error)}))
    elif mode == "watch":
        watch(args[1], args[2], [int(port) for port in args[3:]])
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main(sys.argv[1:])
