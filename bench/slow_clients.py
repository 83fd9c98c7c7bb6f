#!/usr/bin/env python3
"""Slow, idle, flooding and local clients against the panel, while the operator signs in, loads
/admin/monitors and saves a folder with his session.

Run through bench/slow_clients.sh (it installs slowhttptest, wrk and nginx and builds the node).
Everything runs in a network namespace of its own: the node listens on all its addresses, and
each client's address is an address of the namespace's loopback device, which the client
connects to or binds (the kernel then uses it as its source). Every connection goes to a loopback
address. The phases:
- slowhttptest's slow headers, slow body and slow read, each from 50 addresses, and 10 addresses
  holding 30 idle connections each, straight to the node;
- three more, each once straight to the node and once through nginx running the block the
  node's panel-settings page suggests (TLS on 443): "unread bodies", one address sending rounds of
  eight 8 MiB bodies and a 135-byte one, never reading the answers, each round dropped after 29 s
  and sent again; "wrk flood", one address with wrk's 400 connections on `/`; "local account",
  an account without privileges (uid 65534) holding 256 slow sign-ins from 127.0.0.1 whose
  X-Real-IP names the operator's address and 300 silent connections, each from another loopback
  address, after the operator signed in from 127.0.0.1 too (as through an SSH tunnel); the local
  account always connects to the node itself;
- the wrk flood once more through a second nginx running that block without its `limit_` lines
  (on 8443), where the node alone shares what the proxy lets through.
Throughout each phase the operator, from an address that signed in before the attack, signs in,
loads /admin/monitors with the session he got and saves a folder, once a second; an address never
seen before does the same; through nginx when the phase goes through it. Writes a Markdown table
of the operator's answers (how many, how many failed, p50 and max seconds, and the longest wait
for the connection to be accepted) for each binary given (stdout and --out).
"""

import argparse
import html
import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_namespace import Namespace  # noqa: E402

PORT = 6060
PROXY_PORT = 443
UNLIMITED_PROXY_PORT = 8443
# Off loopback, whose addresses are all one client: any local account may connect from each.
ATTACKERS = [f"198.19.1.{i}" for i in range(1, 51)]
IDLE_HOLDERS = [f"198.19.2.{i}" for i in range(1, 11)]
FLOODER = "198.19.4.1"
UNREAD_SENDER = "198.19.5.1"
# The local account's silent connections, spread over the loopback addresses of this network.
LOCAL_ACCOUNT_ADDRESSES = "127.3.0.0/23"
# Off loopback: a sign-in from loopback makes no address known, since every local account has it.
KNOWN_OPERATOR = "198.18.3.1"
PHASES = [("slow headers", "direct"), ("slow body", "direct"), ("slow read", "direct"),
          ("idle connections", "direct")] + [
    (attack, via) for attack in ("unread bodies", "wrk flood", "local account") for via in ("direct", "nginx")] + [
    ("wrk flood", "nginx without limits")]
# A fresh one for each phase: one that signed in during a phase is known in the next.
NEW_OPERATORS = [f"198.18.4.{i}" for i in range(1, len(PHASES) + 1)]
LOCAL_CROWD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support", "local_crowd.py")


def log(text):
    print(text, file=sys.stderr, flush=True)


def slowhttptest_args(mode, seconds, target):
    common = ["-c", "40", "-r", "40", "-l", str(seconds), "-p", "3", "-u", target]
    if mode == "slow headers":
        return ["-H", "-i", "5", "-x", "24"] + common
    if mode == "slow body":
        return ["-B", "-i", "5", "-s", "8192", "-x", "10"] + common
    return ["-X", "-w", "1", "-y", "16", "-n", "1", "-z", "16", "-k", "1"] + common


IDLE_SCRIPT = r"""
import selectors, socket, sys, time
port, per_address, until = int(sys.argv[1]), int(sys.argv[2]), time.time() + float(sys.argv[3])
sources = sys.argv[4:]
sel = selectors.DefaultSelector()
def open_one(source):
    s = socket.socket()
    s.bind((source, 0))
    s.setblocking(False)
    try:
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    sel.register(s, selectors.EVENT_READ, source)
for source in sources:
    for _ in range(per_address):
        open_one(source)
while time.time() < until:
    for key, _ in sel.select(timeout=0.5):
        try:
            data = key.fileobj.recv(4096)
        except OSError:
            data = b""
        if not data:
            sel.unregister(key.fileobj)
            key.fileobj.close()
            open_one(key.data)
"""

# Rounds of eight whole 8 MiB bodies and a 135-byte one (which takes what the eight leave of the
# node's 64 MiB), whose answers are never read; each round dropped after 29 s.
UNREAD_SCRIPT = r"""
import socket, ssl, sys, threading, time
source, host, port, tls, until = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "tls", time.time() + float(sys.argv[5])
def request(size):
    return (b"GET / HTTP/1.1\r\nHost: panel.test\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            b"Content-Length: %d\r\n\r\nfield=" % size) + b"x" * (size - 6)
bodies = [request(8 * 1024 * 1024)] * 8 + [request(135)]
context = ssl.create_default_context()
context.check_hostname, context.verify_mode = False, ssl.CERT_NONE
while time.time() < until:
    held = []
    def send(body):
        try:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
            s.bind((source, 0))
            s.connect((host, port))
            if tls:
                s = context.wrap_socket(s, server_hostname="panel.test")
            s.sendall(body)
            held.append(s)
        except OSError:
            pass
    senders = [threading.Thread(target=send, args=(body,)) for body in bodies]
    [t.start() for t in senders]
    [t.join() for t in senders]
    time.sleep(max(0.0, min(29.0, until - time.time())))
    for s in held:
        s.close()
"""


class Attack:
    """The programs of one phase's attack, ended together."""

    def __init__(self, ns, phase, via, seconds):
        self.processes = []
        lasting = seconds + 5
        if phase == "idle connections":
            self.spawn(ns, [sys.executable, "-c", IDLE_SCRIPT, str(PORT), "30", str(lasting)] + IDLE_HOLDERS)
        elif phase in ("slow headers", "slow body", "slow read"):
            for address in ATTACKERS:
                self.spawn(ns, ["slowhttptest"] + slowhttptest_args(phase, lasting,
                                                                     f"http://{address}:{PORT}/admin/login"))
        elif phase == "unread bodies":
            target = ["127.0.0.1", str(PROXY_PORT), "tls"] if via == "nginx" else ["127.0.0.1", str(PORT), "plain"]
            self.spawn(ns, [sys.executable, "-c", UNREAD_SCRIPT, UNREAD_SENDER] + target + [str(lasting)])
        elif phase == "wrk flood":
            url = f"https://{FLOODER}:{proxy_port(via)}/" if via != "direct" else f"http://{FLOODER}:{PORT}/"
            self.spawn(ns, ["wrk", "-t2", "-c400", f"-d{lasting}s", "--timeout", "10s", url])
        elif phase == "local account":
            with open(LOCAL_CROWD) as script:
                crowd = script.read()
            # The system's Python: the one running this may lie where that account cannot enter.
            account = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c", crowd,
                       str(PORT)]
            claiming = self.spawn(ns, account + ["127.0.0.1", "256", KNOWN_OPERATOR], ends_itself=False,
                                  output=subprocess.PIPE)
            silent = self.spawn(ns, account + [LOCAL_ACCOUNT_ADDRESSES, "300"], ends_itself=False,
                                output=subprocess.PIPE)
            for process in (claiming, silent):
                if not process.stdout.readline().startswith(b"holding"):
                    raise RuntimeError("the local account could not hold its connections")

    def spawn(self, ns, argv, ends_itself=True, output=subprocess.DEVNULL):
        process = ns.spawn(argv, stdout=output, stderr=subprocess.DEVNULL, start_new_session=True)
        self.processes.append((process, ends_itself))
        return process

    def end(self, seconds):
        for process, ends_itself in self.processes:
            try:
                process.wait(timeout=seconds + 60 if ends_itself else 0)
            except subprocess.TimeoutExpired:
                pass
            if process.poll() is None:
                os.killpg(process.pid, 9)
                process.wait()


class Operator:
    """Signs in from one address, loads the monitors page and saves a folder with the session,
    once a second, straight to the node or through nginx."""

    def __init__(self, ns, source, username, password, via, certificate):
        self.ns, self.source, self.username, self.password = ns, source, username, password
        if via != "direct":
            port = proxy_port(via)
            self.origin = "https://panel.test" + ("" if port == 443 else f":{port}")
            self.reach = ["--resolve", f"panel.test:{port}:127.0.0.1", "--cacert", certificate]
        else:
            self.origin = f"http://127.0.0.1:{PORT}"
            self.reach = []
        # Each request's whole time, and the part of it its connection took to be accepted.
        self.times, self.connect_times, self.failures = [], [], []
        self.saved = 0

    def curl(self, args):
        started = time.time()
        out = subprocess.run(self.ns.wrap(["curl", "-sS", "--max-time", "120", "--interface", self.source, "-o",
                                           "/dev/null", "-w", "%{http_code} %{time_connect}"] + self.reach + args),
                             capture_output=True, text=True)
        status, _, connect = out.stdout.strip().partition(" ")
        self.connect_times.append(float(connect or "nan"))
        return status, time.time() - started, out.stderr.strip()

    def sign_in(self, jar):
        return self.curl(["-c", jar, "-H", f"Origin: {self.origin}", "--data-urlencode", f"username={self.username}",
                          "--data-urlencode", f"password={self.password}", f"{self.origin}/admin/login"])

    def record(self, what, answer, expected):
        status, seconds, error = answer
        self.times.append(seconds)
        if status != expected:
            self.failures.append(f"{what}: {status or error}")

    def run(self, until, jar):
        while time.time() < until:
            started = time.time()
            self.record("sign-in", self.sign_in(jar), "302")
            self.record("monitors", self.curl(["-b", jar, f"{self.origin}/admin/monitors?lang=en"]), "200")
            self.saved += 1
            self.record("save", self.curl(["-b", jar, "-H", f"Origin: {self.origin}", "--data-urlencode",
                                           f"folder_name={self.source} {self.saved}", f"{self.origin}/admin/folders/save"]),
                        "302")
            time.sleep(max(0.0, 1.0 - (time.time() - started)))


def suggested_block(ns, jar):
    """The nginx block the node's panel-settings page shows, as text."""
    page = subprocess.run(ns.wrap(["curl", "-sS", "-b", jar, f"http://127.0.0.1:{PORT}/admin/panel-settings?lang=en"]),
                          capture_output=True, text=True, check=True).stdout
    found = re.search(r'<pre class="code-block">([^<]*)</pre>', page)
    if not found:
        raise RuntimeError("the panel-settings page shows no nginx block")
    return html.unescape(found.group(1))


def proxy_port(via):
    return UNLIMITED_PROXY_PORT if via == "nginx without limits" else PROXY_PORT


def without_limits(block):
    """The block with nginx's per-address limits taken out, on ports of its own."""
    lines = [line for line in block.splitlines() if "limit_" not in line]
    return "\n".join(lines).replace(f"listen {PROXY_PORT} ssl", f"listen {UNLIMITED_PROXY_PORT} ssl").replace(
        "listen 80;", "listen 8080;") + "\n"


def start_nginx(ns, root, label, block, port=PROXY_PORT):
    prefix = os.path.join(root, f"{label}-nginx")
    os.makedirs(prefix)
    with open(os.path.join(prefix, "block.conf"), "w") as out:
        out.write(block)
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as out:
        out.write(f"user root;\ndaemon off;\nworker_processes 2;\npid {prefix}/nginx.pid;\n"
                  f"error_log {prefix}/error.log;\nevents {{ worker_connections 4096; }}\nworker_rlimit_nofile 16384;\n"
                  f"http {{\naccess_log off;\ninclude {prefix}/block.conf;\n}}\n")
    process = ns.spawn(["nginx", "-p", prefix, "-e", f"{prefix}/error.log", "-c", conf],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 30
    while subprocess.run(ns.wrap(["curl", "-sk", "-o", "/dev/null", "--max-time", "2",
                                  f"https://127.0.0.1:{port}/robots"]), capture_output=True).returncode != 0:
        if time.time() > deadline:
            raise RuntimeError(f"{label}: nginx did not listen")
        time.sleep(0.2)
    return process


def run_binary(binary, label, seconds, root):
    ns = Namespace(f"slow-{label}")
    try:
        # The kernel takes no more of an answer than a real path would hold, so a slow reader's
        # answer waits in the node's send, as over the Internet.
        ns.run(["sysctl", "-qw", "net.ipv4.tcp_wmem=4096 16384 16384"])
        for address in ATTACKERS + IDLE_HOLDERS + [FLOODER, UNREAD_SENDER, KNOWN_OPERATOR] + NEW_OPERATORS:
            ns.run(["ip", "addr", "add", f"{address}/32", "dev", "lo"])
        data = os.path.join(root, label)
        db = os.path.join(data, "castellavor.db")
        password = secrets.token_hex(12)
        subprocess.run([binary, "init", "--data-dir", data, "--db", db, "--listen", f"0.0.0.0:{PORT}",
                        "--username", "admin", "--password", password], check=True, capture_output=True)
        certificate, key = os.path.join(root, f"{label}-cert.pem"), os.path.join(root, f"{label}-key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", key, "-out", certificate, "-days", "2", "-subj", "/CN=panel.test",
                        "-addext", "subjectAltName=DNS:panel.test"], check=True, capture_output=True)
        subprocess.run(["sqlite3", db], input=f"UPDATE settings SET value = 'panel.test' WHERE key = 'reverse_proxy_server_name';"
                                              f"UPDATE settings SET value = '{certificate}' WHERE key = 'ssl_cert_path';"
                                              f"UPDATE settings SET value = '{key}' WHERE key = 'ssl_key_path';",
                       text=True, check=True)
        err = open(os.path.join(root, f"{label}.log"), "w")
        node = ns.spawn([binary, "serve", "--data-dir", data, "--db", db], stdout=subprocess.DEVNULL, stderr=err,
                        env={**os.environ, "CASTELLAVOR_CHECKHOST_BASE_URL": "http://127.0.0.1:9",
                             "CASTELLAVOR_RELEASE_BASE_URL": "http://127.0.0.1:9"})
        deadline = time.time() + 60
        while subprocess.run(ns.wrap(["curl", "-s", "-o", "/dev/null", "--max-time", "2",
                                      f"http://127.0.0.1:{PORT}/robots"]), capture_output=True).returncode != 0:
            if time.time() > deadline:
                raise RuntimeError(f"{label}: the node did not listen")
            time.sleep(0.2)
        jar = os.path.join(root, f"{label}-known.jar")
        if Operator(ns, KNOWN_OPERATOR, "admin", password, "direct", certificate).sign_in(jar)[0] != "302":
            raise RuntimeError(f"{label}: the operator could not sign in before the attack")
        block = suggested_block(ns, jar)
        nginx = start_nginx(ns, root, label, block)
        unlimited_nginx = start_nginx(ns, root, f"{label}-unlimited", without_limits(block), UNLIMITED_PROXY_PORT)
        if Operator(ns, KNOWN_OPERATOR, "admin", password, "nginx", certificate).sign_in(jar + ".proxied")[0] != "302":
            raise RuntimeError(f"{label}: the operator could not sign in through nginx before the attack")

        results = {}
        for (phase, via), new_operator in zip(PHASES, NEW_OPERATORS):
            log(f"{label}: {phase} ({via})")
            if phase == "local account":
                # As through an SSH tunnel: the operator signs in from 127.0.0.1 too.
                Operator(ns, "127.0.0.1", "admin", password, "direct", certificate).sign_in(jar + ".tunnel")
            attack = Attack(ns, phase, via, seconds)
            time.sleep(5)  # the attack takes every slot first
            operators = {"known": Operator(ns, KNOWN_OPERATOR, "admin", password, via, certificate),
                         "never seen": Operator(ns, new_operator, "admin", password, via, certificate)}
            threads = [threading.Thread(target=op.run, args=(time.time() + seconds,
                                                             os.path.join(root, f"{label}-{name}-{via}.jar")))
                       for name, op in operators.items()]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            attack.end(seconds)
            results[(phase, via)] = operators
            time.sleep(3)  # what the attack left ends before the next phase
        for proxy in (nginx, unlimited_nginx):
            proxy.kill()
            proxy.wait()
        node.kill()
        node.wait()
        err.close()
        return results
    finally:
        ns.remove()


def report(all_results):
    lines = ["| build | attack | via | operator | requests | failed | p50 s | max s | max connect s | failures |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    for label, results in all_results.items():
        for (phase, via), operators in results.items():
            for name, op in operators.items():
                failures = "; ".join(sorted(set(op.failures)))[:120]
                lines.append(f"| {label} | {phase} | {via} | {name} | {len(op.times)} | {len(op.failures)} | "
                             f"{percentile(op.times, 0.5):.2f} | {max(op.times or [float('nan')]):.2f} | "
                             f"{max(op.connect_times or [float('nan')]):.2f} | {failures} |")
    return "\n".join(lines)


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] if ordered else float("nan")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--node", required=True)
    parser.add_argument("--earlier-node", help="the same run against this binary too, for comparison")
    parser.add_argument("--seconds", type=int, default=30, help="how long each attack lasts")
    parser.add_argument("--out")
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="castellavor-slow-")
    try:
        all_results = {"this build": run_binary(os.path.abspath(args.node), "this", args.seconds, root)}
        if args.earlier_node:
            all_results["earlier build"] = run_binary(os.path.abspath(args.earlier_node), "earlier", args.seconds, root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    text = report(all_results)
    print(text)
    if args.out:
        with open(args.out, "w") as out:
            out.write(text + "\n")


if __name__ == "__main__":
    main()
