# A proxy on loopback for the tests: SOCKS5 (no-auth and username/password methods) or HTTP
# (absolute-form requests and CONNECT). It records each connection's credentials and requested
# destination as one JSON line in the log file and relays the bytes. With --user it demands
# those credentials and turns others away.
#
#   fake_proxy.py socks5|http PORT LOG [--listen HOST] [--user USER:PASSWORD]
#
# The stand-in client of the proxy tests imports serve() from here.
import argparse
import base64
import json
import socket
import struct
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


def record(log_path, entry):
    if not log_path:
        return
    with log_lock, open(log_path, "a") as log:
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


def relay(client, upstream):
    threading.Thread(target=pipe, args=(upstream, client), daemon=True).start()
    pipe(client, upstream)


def handle_socks5(client, log_path, credentials):
    entry = {"kind": "socks5"}
    _, method_count = recv_exact(client, 2)
    methods = recv_exact(client, method_count)
    if 2 in methods:
        client.sendall(b"\x05\x02")
        _, user_length = recv_exact(client, 2)
        entry["username"] = recv_exact(client, user_length).decode()
        entry["password"] = recv_exact(client, recv_exact(client, 1)[0]).decode()
        if credentials and (entry["username"], entry["password"]) != credentials:
            entry["rejected"] = True
            record(log_path, entry)
            client.sendall(b"\x01\x01")
            return
        client.sendall(b"\x01\x00")
    elif credentials:
        entry["rejected"] = True
        record(log_path, entry)
        client.sendall(b"\x05\xff")
        return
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
    record(log_path, entry)
    upstream = socket.create_connection((host, port))
    client.sendall(b"\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00")
    relay(client, upstream)


def read_head(client):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = client.recv(65536)
        if not piece:
            raise ConnectionError("peer closed")
        data += piece
    head, rest = data.split(b"\r\n\r\n", 1)
    return head.decode("latin-1").split("\r\n"), rest


def split_host_port(authority, default_port):
    if authority.startswith("["):
        host, _, port = authority[1:].partition("]")
        port = port[1:]
    else:
        host, _, port = authority.rpartition(":") if ":" in authority else (authority, "", "")
    return host, int(port) if port else default_port


def handle_http(client, log_path, credentials):
    lines, rest = read_head(client)
    method, target, version = lines[0].split(" ", 2)
    headers = [line.split(":", 1) for line in lines[1:] if ":" in line]
    entry = {"kind": "http", "method": method, "target": target}
    authorization = next((v.strip() for k, v in headers if k.strip().lower() == "proxy-authorization"), None)
    if authorization and authorization.lower().startswith("basic "):
        user, _, password = base64.b64decode(authorization[6:]).decode().partition(":")
        entry.update({"username": user, "password": password})
    if credentials and (entry.get("username"), entry.get("password")) != credentials:
        entry["rejected"] = True
        record(log_path, entry)
        client.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"fake\"\r\n"
                       b"Content-Length: 0\r\nConnection: close\r\n\r\n")
        return
    record(log_path, entry)
    if method == "CONNECT":
        upstream = socket.create_connection(split_host_port(target, 443))
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        relay(client, upstream)
        return
    authority, _, path = target.split("://", 1)[1].partition("/")
    upstream = socket.create_connection(split_host_port(authority, 80))
    kept = [f"{k}:{v}" for k, v in headers if not k.strip().lower().startswith("proxy-")
            and k.strip().lower() != "connection"]
    head = "\r\n".join([f"{method} /{path} {version}"] + kept + ["Connection: close", "", ""])
    upstream.sendall(head.encode("latin-1") + rest)
    relay(client, upstream)


def handle(client, kind, log_path, credentials):
    try:
        if kind == "socks5":
            handle_socks5(client, log_path, credentials)
        else:
            handle_http(client, log_path, credentials)
    except (OSError, ConnectionError, ValueError):
        pass
    finally:
        client.close()


def serve(kind, host, port, log_path=None, credentials=None):
    """Binds (raising OSError when it cannot) and serves until the process ends."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.bind((host, port))
    listener.listen(16)
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=handle, args=(connection, kind, log_path, credentials), daemon=True).start()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("kind", choices=["socks5", "http"])
    parser.add_argument("port", type=int)
    parser.add_argument("log")
    parser.add_argument("--listen", default="127.0.0.1")
    parser.add_argument("--user")
    options = parser.parse_args()
    required = tuple(options.user.split(":", 1)) if options.user else None
    serve(options.kind, options.listen, options.port, options.log, required)
