#!/usr/bin/env python3
"""Slow and idle clients from many addresses against the panel, while the operator signs in and
loads /admin/monitors with his session.

Run through bench/slow_clients.sh (it installs slowhttptest and builds the node). Everything runs
in a network namespace of its own: the node listens on all its addresses, and each attacking
address is an address of the namespace's loopback that its clients connect to (the kernel then
uses it as their source). The phases: slowhttptest's slow headers, slow body and slow read, each
from 50 addresses, and 10 addresses holding 30 idle connections each. Throughout each phase the
operator, from an address that signed in before the attack, signs in and loads /admin/monitors
with the session he got, once a second; an address never seen before does the same. Writes a
Markdown table of the operator's answers (how many, how many failed, p50 and max seconds, and the
longest wait for the connection to be accepted) for each binary given (stdout and --out).
"""

import argparse
import os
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
ATTACKERS = [f"127.1.0.{i}" for i in range(1, 51)]
IDLE_HOLDERS = [f"127.2.0.{i}" for i in range(1, 11)]
PHASES = ["slow headers", "slow body", "slow read", "idle connections"]
KNOWN_OPERATOR = "127.3.0.1"
# A fresh one for each phase: one that signed in during a phase is known in the next.
NEW_OPERATORS = [f"127.3.1.{i}" for i in range(1, len(PHASES) + 1)]


def log(text):
    print(text, file=sys.stderr, flush=True)


def slowhttptest_args(mode, seconds, target):
    common = ["-c", "40", "-r", "40", "-l", str(seconds), "-p", "3", "-u", target]
    if mode == "slow headers":
        return ["-H", "-i", "5", "-x", "24"] + common
    if mode == "slow body":
        return ["-B", "-i", "5", "-s", "8192", "-x", "10"] + common
    return ["-X", "-w", "1", "-y", "16", "-n", "1", "-z", "16", "-k", "1"] + common


class IdleHolders:
    """Thirty silent connections from each address, opened again as soon as the node closes one."""

    def __init__(self, ns, per_address=30):
        self.ns, self.per_address = ns, per_address
        self.process = None

    SCRIPT = r"""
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

    def start(self, seconds):
        self.process = self.ns.spawn([sys.executable, "-c", self.SCRIPT, str(PORT), str(self.per_address),
                                      str(seconds)] + IDLE_HOLDERS, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)

    def wait(self):
        self.process.wait()


class Operator:
    """Signs in from one address and loads the monitors page with the session, once a second."""

    def __init__(self, ns, source, username, password):
        self.ns, self.source, self.username, self.password = ns, source, username, password
        # Each request's whole time, and the part of it its connection took to be accepted.
        self.times, self.connect_times, self.failures = [], [], []

    def curl(self, args):
        started = time.time()
        out = subprocess.run(self.ns.wrap(["curl", "-sS", "--max-time", "120", "--interface", self.source, "-o",
                                           "/dev/null", "-w", "%{http_code} %{time_connect}"] + args),
                             capture_output=True, text=True)
        status, _, connect = out.stdout.strip().partition(" ")
        self.connect_times.append(float(connect or "nan"))
        return status, time.time() - started, out.stderr.strip()

    def sign_in(self, jar):
        return self.curl(["-c", jar, "-H", f"Origin: http://127.0.0.1:{PORT}", "--data-urlencode",
                          f"username={self.username}", "--data-urlencode", f"password={self.password}",
                          f"http://127.0.0.1:{PORT}/admin/login"])

    def record(self, what, answer, expected):
        status, seconds, error = answer
        self.times.append(seconds)
        if status != expected:
            self.failures.append(f"{what}: {status or error}")

    def run(self, until, jar):
        while time.time() < until:
            started = time.time()
            self.record("sign-in", self.sign_in(jar), "302")
            self.record("monitors", self.curl(["-b", jar, f"http://127.0.0.1:{PORT}/admin/monitors?lang=en"]), "200")
            time.sleep(max(0.0, 1.0 - (time.time() - started)))


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] if ordered else float("nan")


def run_binary(binary, label, seconds, root):
    ns = Namespace(f"slow-{label}")
    try:
        # The kernel takes no more of an answer than a real path would hold, so a slow reader's
        # answer waits in the node's send, as over the Internet.
        ns.run(["sysctl", "-qw", "net.ipv4.tcp_wmem=4096 16384 16384"])
        for address in ATTACKERS + IDLE_HOLDERS + [KNOWN_OPERATOR] + NEW_OPERATORS:
            ns.run(["ip", "addr", "add", f"{address}/32", "dev", "lo"])
        data = os.path.join(root, label)
        db = os.path.join(data, "castellavor.db")
        password = secrets.token_hex(12)
        subprocess.run([binary, "init", "--data-dir", data, "--db", db, "--listen", f"0.0.0.0:{PORT}",
                        "--username", "admin", "--password", password], check=True, capture_output=True)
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
        known = Operator(ns, KNOWN_OPERATOR, "admin", password)
        jar = os.path.join(root, f"{label}-known.jar")
        if known.sign_in(jar)[0] != "302":
            raise RuntimeError(f"{label}: the operator could not sign in before the attack")

        results = {}
        for phase, new_operator in zip(PHASES, NEW_OPERATORS):
            log(f"{label}: {phase}")
            attackers = []
            if phase == "idle connections":
                holders = IdleHolders(ns)
                holders.start(seconds + 5)
            else:
                for address in ATTACKERS:
                    attackers.append(ns.spawn(["slowhttptest"] + slowhttptest_args(
                        phase, seconds + 5, f"http://{address}:{PORT}/admin/login"),
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            time.sleep(5)  # the attack takes every slot first
            operators = {"known": Operator(ns, KNOWN_OPERATOR, "admin", password),
                         "never seen": Operator(ns, new_operator, "admin", password)}
            threads = [threading.Thread(target=op.run, args=(time.time() + seconds,
                                                             os.path.join(root, f"{label}-{name}.jar")))
                       for name, op in operators.items()]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            if phase == "idle connections":
                holders.wait()
            for process in attackers:
                try:
                    process.wait(timeout=seconds + 60)
                except subprocess.TimeoutExpired:
                    process.kill()
            results[phase] = operators
            time.sleep(3)  # what the attack left ends before the next phase
        node.kill()
        node.wait()
        err.close()
        return results
    finally:
        ns.remove()


def report(all_results):
    lines = ["| build | attack | operator | requests | failed | p50 s | max s | max connect s | failures |",
             "|---|---|---|---|---|---|---|---|---|"]
    for label, results in all_results.items():
        for phase, operators in results.items():
            for name, op in operators.items():
                failures = "; ".join(sorted(set(op.failures)))[:120]
                lines.append(f"| {label} | {phase} | {name} | {len(op.times)} | {len(op.failures)} | "
                             f"{percentile(op.times, 0.5):.2f} | {max(op.times or [float('nan')]):.2f} | "
                             f"{max(op.connect_times or [float('nan')]):.2f} | {failures} |")
    return "\n".join(lines)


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
