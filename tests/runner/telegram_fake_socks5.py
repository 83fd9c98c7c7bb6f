# A SOCKS5 proxy on loopback for the Bot API client's tests: it accepts the no-auth and the
# username/password methods, records each connection's credentials and requested destination
# as one JSON line in the log file, and relays the bytes.
import json
import socket
import struct
import sys
import threading

log_lock = threading.Lock()


def recv_exact(sock, count):
    data = b""
    while len(data) < count:
        piece = sock.recv(count - len(data))
        if not piece:
            raise ConnectionError("peer closed")
        data += piece
    return data


def record(entry):
    with log_lock, open(sys.argv[2], "a") as log:
        log.write(json.dumps(entry) + "\n")


def pipe(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    finally:
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def handle(client):
    entry = {}
    try:
        _, method_count = recv_exact(client, 2)
        methods = recv_exact(client, method_count)
        if 2 in methods:
            client.sendall(b"\x05\x02")
            _, user_length = recv_exact(client, 2)
            entry["username"] = recv_exact(client, user_length).decode()
            entry["password"] = recv_exact(client, recv_exact(client, 1)[0]).decode()
            client.sendall(b"\x01\x00")
        else:
            client.sendall(b"\x05\x00")
        _, _, _, address_type = recv_exact(client, 4)
        if address_type == 1:
            host = socket.inet_ntoa(recv_exact(client, 4))
        elif address_type == 3:
            host = recv_exact(client, recv_exact(client, 1)[0]).decode()
        else:
            host = socket.inet_ntop(socket.AF_INET6, recv_exact(client, 16))
        port = struct.unpack(">H", recv_exact(client, 2))[0]
        entry.update({"address_type": address_type, "host": host, "port": port})
        record(entry)
        upstream = socket.create_connection((host, port))
        client.sendall(b"\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00")
        threading.Thread(target=pipe, args=(upstream, client), daemon=True).start()
        pipe(client, upstream)
    except (OSError, ConnectionError):
        client.close()


listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", int(sys.argv[1])))
listener.listen(16)
while True:
    connection, _ = listener.accept()
    threading.Thread(target=handle, args=(connection,), daemon=True).start()
