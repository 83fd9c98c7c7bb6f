# Every service a monitor may ask, on fixed ports of every address of a network namespace of the
# caller's own, writing down what each asker sent: one JSON line per request in LOG, with the
# address it was sent to ("local"), so a test can tell which monitor asked. What varies from run to
# run (ephemeral ports, a DNS query's id, ping's time stamps) is left out; everything else is kept
# byte for byte.
#   tcp 80, 8080, 21100 http        tcp 443 https (CERT, KEY; the server name asked is kept)
#   tcp 3128 http proxy             tcp 1080 SOCKS5, then HTTP through it
#   tcp 22 ssh banner               tcp 21 ftp          tcp 3389 rdp        tcp 7000 bare connect
#   udp 53 dns                      udp 9999 udp echo   icmp and icmpv6 echo requests
# Usage: request_capture.py LOG CERT KEY   (prints "ready" once every socket listens)
import json
import socket
import ssl
import struct
import sys
import threading

log_path, cert_file, key_file = sys.argv[1], sys.argv[2], sys.argv[3]
lock = threading.Lock()
READ_SECONDS = 10
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)  # not named by every Python build


def write(event):
    with lock, open(log_path, "a", encoding="utf-8") as log:
        log.write(json.dumps(event, sort_keys=True) + "\n")


def local_of(sock):
    address = sock.getsockname()[0]
    return address[7:] if address.startswith("::ffff:") else address


def read_until(conn, marker, limit=65536):
    data = b""
    while marker not in data and len(data) < limit:
        piece = conn.recv(4096)
        if not piece:
            break
        data += piece
    return data


def read_to_end(conn, limit=65536):
    data = b""
    try:
        while len(data) < limit:
            piece = conn.recv(4096)
            if not piece:
                break
            data += piece
    except (socket.timeout, OSError):
        pass
    return data


def http_exchange(conn, event):
    """One HTTP request: its line, headers in the order sent and body; answered 200 "ok"."""
    data = read_until(conn, b"\r\n\r\n")
    if not data:
        return False
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("utf-8", "backslashreplace").split("\r\n")
    headers = [list(line.split(":", 1)) for line in lines[1:] if ":" in line]
    headers = [[name, value[1:] if value.startswith(" ") else value] for name, value in headers]
    length = next((int(value) for name, value in headers if name.lower() == "content-length"), 0)
    while len(body) < length:
        piece = conn.recv(4096)
        if not piece:
            break
        body += piece
    event.update(line=lines[0], headers=headers)
    if body:
        event["body"] = body.hex()
    write(event)
    if lines[0].startswith("CONNECT "):
        conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    elif lines[0].startswith("HEAD "):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\n")
    else:
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n")
    return True


def serve_http(conn, event):
    http_exchange(conn, event)


def serve_https(conn, event):
    asked = {}
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_file, key_file)
    context.sni_callback = lambda _sock, name, _context: asked.update(name=name)
    try:
        tls = context.wrap_socket(conn, server_side=True)
    except (ssl.SSLError, OSError) as error:
        event.update(sni=asked.get("name"), tls_failed=type(error).__name__)
        write(event)
        return
    event["sni"] = asked.get("name")
    if not http_exchange(tls, event):
        write(event)


def serve_socks(conn, event):
    greeting = conn.recv(2)
    if len(greeting) < 2:
        return
    methods = b""
    while len(methods) < greeting[1]:
        piece = conn.recv(256)
        if not piece:
            return
        methods += piece
    event["methods"] = methods.hex()
    if 2 in methods:
        conn.sendall(b"\x05\x02")
        auth = conn.recv(1024)
        ulen = auth[1]
        event["account"] = [auth[2:2 + ulen].decode("utf-8", "backslashreplace"),
                            auth[3 + ulen:3 + ulen + auth[2 + ulen]].decode("utf-8", "backslashreplace")]
        conn.sendall(b"\x01\x00")
    else:
        conn.sendall(b"\x05\x00")
    request = conn.recv(1024)
    kind = request[3]
    if kind == 1:
        event["target"] = socket.inet_ntop(socket.AF_INET, request[4:8])
    elif kind == 4:
        event["target"] = socket.inet_ntop(socket.AF_INET6, request[4:20])
    else:
        event["target"] = request[5:5 + request[4]].decode("utf-8", "backslashreplace")
    event["target_port"] = struct.unpack("!H", request[-2:])[0]
    conn.sendall(b"\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00")
    if not http_exchange(conn, event):
        write(event)


def serve_ssh(conn, event):
    conn.sendall(b"SSH-2.0-StandIn_1.0\r\n")
    event["sent"] = read_to_end(conn).hex()
    write(event)


def serve_ftp(conn, event):
    conn.sendall(b"220 stand-in ready\r\n")
    commands = []
    buffered = b""
    try:
        while True:
            piece = conn.recv(4096)
            if not piece:
                break
            buffered += piece
            while b"\r\n" in buffered:
                line, buffered = buffered.split(b"\r\n", 1)
                command = line.decode("utf-8", "backslashreplace")
                commands.append(command)
                verb = command.split(" ", 1)[0].upper()
                reply = {"USER": b"331 password please", "PASS": b"230 welcome", "QUIT": b"221 bye"}.get(verb, b"502 no")
                conn.sendall(reply + b"\r\n")
                if verb == "QUIT":
                    raise EOFError
    except (EOFError, socket.timeout, OSError):
        pass
    event["commands"] = commands
    write(event)


def serve_rdp(conn, event):
    try:
        event["sent"] = conn.recv(4096).hex()
    except (socket.timeout, OSError):
        event["sent"] = ""
    write(event)
    conn.sendall(bytes.fromhex("030000130ed000001234000200080000000000"))


def serve_bare(conn, event):
    event["sent"] = read_to_end(conn).hex()
    write(event)


TCP_SERVICES = {80: ("http", serve_http), 8080: ("http", serve_http), 21100: ("http", serve_http),
                443: ("https", serve_https), 3128: ("proxy", serve_http), 1080: ("socks", serve_socks),
                22: ("ssh", serve_ssh), 21: ("ftp", serve_ftp), 3389: ("rdp", serve_rdp), 7000: ("tcp", serve_bare)}


def listen_tcp(port, name, serve):
    server = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    server.bind(("::", port))
    server.listen(64)

    def handle(conn):
        conn.settimeout(READ_SECONDS)
        event = {"service": name, "local": local_of(conn), "port": port}
        try:
            serve(conn, event)
        except (OSError, IndexError, ValueError):
            pass
        finally:
            conn.close()

    def accept_loop():
        while True:
            conn, _ = server.accept()
            threading.Thread(target=handle, args=(conn,), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()


def dns_answer(query):
    """The query's own id and question, one A record 127.0.0.7 for an A question, no record else."""
    question_end = 12
    while query[question_end] != 0:
        question_end += 1 + query[question_end]
    question_end += 5
    qtype = struct.unpack("!H", query[question_end - 4:question_end - 2])[0]
    answers = b""
    if qtype == 1:
        answers = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton("127.0.0.7")
    header = query[:2] + struct.pack("!HHHHH", 0x8180, 1, 1 if answers else 0, 0, 0)
    return header + query[12:question_end] + answers


def udp_loop(server, name, port, family):
    while True:
        data, ancillary, _, peer = server.recvmsg(65535, 1024)
        local, source = None, []
        for level, kind, value in ancillary:
            # The answer leaves from the address asked: a client whose socket is connected to it
            # takes no answer from another.
            if family == socket.AF_INET6 and level == socket.IPPROTO_IPV6 and kind == socket.IPV6_PKTINFO:
                local = socket.inet_ntop(socket.AF_INET6, value[:16])
                source = [(socket.IPPROTO_IPV6, socket.IPV6_PKTINFO, value[:16] + bytes(4))]
            elif family == socket.AF_INET and level == socket.IPPROTO_IP and kind == IP_PKTINFO:
                local = socket.inet_ntop(socket.AF_INET, value[8:12])
                source = [(socket.IPPROTO_IP, IP_PKTINFO, bytes(4) + value[8:12] + bytes(4))]
        event = {"service": name, "local": local, "port": port}
        if name == "dns":
            event["query"] = (b"\x00\x00" + data[2:]).hex()
            reply = dns_answer(data) if len(data) > 12 else b""
        else:
            event["payload"] = data.hex()
            reply = b"pong:" + data
        write(event)
        try:
            server.sendmsg([reply], source, 0, peer)
        except (OSError, IndexError):
            pass


def listen_udp(port, name):
    v4 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    v4.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
    v4.bind(("0.0.0.0", port))
    v6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_RECVPKTINFO, 1)
    v6.bind(("::", port))
    for server, family in ((v4, socket.AF_INET), (v6, socket.AF_INET6)):
        threading.Thread(target=udp_loop, args=(server, name, port, family), daemon=True).start()


def listen_icmp():
    v4 = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    v6 = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
    v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_RECVPKTINFO, 1)

    def loop_v4():
        while True:
            packet = v4.recv(65535)
            header = (packet[0] & 0x0F) * 4
            if packet[header] == 8:
                write({"service": "icmp", "local": socket.inet_ntop(socket.AF_INET, packet[16:20]),
                       "length": len(packet) - header - 8})

    def loop_v6():
        while True:
            packet, ancillary, _, _ = v6.recvmsg(65535, 1024)
            local = next((socket.inet_ntop(socket.AF_INET6, value[:16]) for level, kind, value in ancillary
                          if level == socket.IPPROTO_IPV6 and kind == socket.IPV6_PKTINFO), None)
            if packet and packet[0] == 128:
                write({"service": "icmp", "local": local, "length": len(packet) - 8})

    threading.Thread(target=loop_v4, daemon=True).start()
    threading.Thread(target=loop_v6, daemon=True).start()


open(log_path, "a").close()
for tcp_port, (service, handler) in TCP_SERVICES.items():
    listen_tcp(tcp_port, service, handler)
listen_udp(53, "dns")
listen_udp(9999, "udp")
listen_icmp()
print("ready", flush=True)
threading.Event().wait()
