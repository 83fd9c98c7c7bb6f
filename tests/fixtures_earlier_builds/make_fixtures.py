#!/usr/bin/env python3
"""Makes one earlier build's fixtures: its database as its own panel stored the monitors of
monitors.json, and the request each of them made in that build's first monitor cycle.

Usage (as root; the build's node binary, built from its own commit with its own scripts/build.sh):
    make_fixtures.py NAME NODE_BINARY
writes NAME.sql (`sqlite3 .dump` of the database right after the saves) and NAME.requests.json
beside this script. Everything runs in a network namespace of its own: the names resolve by
that namespace's /etc/hosts (`ip netns exec` puts /etc/netns/<ns>/hosts there), the requests
arrive at tests/support/request_capture.py on the namespace's own addresses, and nothing leaves it.
The fixtures are made once and kept; CI never runs this script nor builds the earlier builds.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
CAPTURE = os.path.join(HERE, "..", "support", "request_capture.py")
LISTEN = "127.0.0.1:6060"
PASSWORD = "fixture-password"


def run(*args, **kwargs):
    return subprocess.run(list(args), check=True, capture_output=True, text=True, **kwargs)


class Namespace:
    def __init__(self, monitors):
        self.name = "efx%d" % os.getpid()
        run("ip", "netns", "add", self.name)
        self.ip("link", "set", "lo", "up")
        # A link of the namespace's own for the link-local addresses (a pair: no dummy driver here).
        self.ip("link", "add", "lk0", "type", "veth", "peer", "name", "lk1")
        self.ip("link", "set", "lk0", "up")
        self.ip("link", "set", "lk1", "up")
        six = set()
        for monitor in monitors:
            six.update(address for address in monitor.get("at", []) if ":" in address)
            six.update(address for address, _ in monitor.get("hosts", []) if ":" in address)
        for address in sorted(six):
            device = "lk0" if address.startswith("fe80:") else "lo"
            self.ip("-6", "addr", "add", address + ("/64" if device == "lk0" else "/128"), "dev", device, "nodad")
        etc = "/etc/netns/" + self.name
        os.makedirs(etc)
        lines = ["127.0.0.1 localhost", "::1 localhost"]
        # A name typed with its final dot finds the same line (a resolver would strip the dot).
        lines += ["%s %s %s." % (address, name, name) for monitor in monitors for address, name in monitor.get("hosts", [])]
        with open(etc + "/hosts", "w") as hosts:
            hosts.write("\n".join(lines) + "\n")
        with open(etc + "/resolv.conf", "w") as resolv:
            resolv.write("nameserver 127.0.9.9\n")

    def ip(self, *args):
        run("ip", "-n", self.name, *args)

    def wrap(self, *args):
        return ["ip", "netns", "exec", self.name, *args]

    def remove(self):
        shutil.rmtree("/etc/netns/" + self.name, ignore_errors=True)
        subprocess.run(["ip", "netns", "del", self.name])


def make_certificates(directory, names):
    ca_key, ca, key, request, cert = (os.path.join(directory, n) for n in ("ca.key", "ca.pem", "s.key", "s.csr", "s.pem"))
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2",
        "-subj", "/CN=fixture CA")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", request, "-subj", "/CN=secure.example")
    extensions = os.path.join(directory, "ext.cnf")
    with open(extensions, "w") as text:
        text.write("subjectAltName=" + ",".join(names) + "\n")
    run("openssl", "x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
        "-days", "2", "-extfile", extensions)
    return ca, cert, key


class Node:
    def __init__(self, ns, binary, data_dir, ca):
        self.ns, self.binary, self.data_dir, self.ca = ns, binary, data_dir, ca
        self.db = os.path.join(data_dir, "castellavor.db")
        self.process = None

    def init(self):
        run(*self.ns.wrap(self.binary, "init", "--data-dir", self.data_dir, "--db", self.db, "--listen", LISTEN,
                          "--password", PASSWORD))

    def start(self):
        environment = dict(os.environ, CURL_CA_BUNDLE=self.ca, CASTELLAVOR_CHECKHOST_BASE_URL="http://127.0.0.1:9")
        self.log = open(os.path.join(self.data_dir, "..", "serve.log"), "a")
        self.process = subprocess.Popen(
            self.ns.wrap(self.binary, "serve", "--data-dir", self.data_dir, "--db", self.db), env=environment,
            stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        for _ in range(600):
            if subprocess.run(self.ns.wrap("curl", "-s", "-o", "/dev/null", "http://" + LISTEN + "/")).returncode == 0:
                return
            time.sleep(0.2)
        raise RuntimeError("serve did not answer")

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=120)

    def curl(self, *args):
        return run(*self.ns.wrap("curl", "-sS", "-o", "/dev/null", "-D", "-", "-H", "Origin: http://" + LISTEN,
                                 *args)).stdout

    def sign_in(self):
        headers = self.curl("--data-urlencode", "username=admin", "--data-urlencode", "password=" + PASSWORD,
                            "http://%s/admin/login" % LISTEN)
        cookie = next(line.split(":", 1)[1].strip().split(";")[0] for line in headers.splitlines()
                      if line.lower().startswith("set-cookie:") and "vt_admin_session=" in line)
        self.cookie = cookie

    def post(self, path, fields):
        args = ["-b", self.cookie]
        for name, value in fields.items():
            args += ["--data-urlencode", name + "=" + value]
        headers = self.curl(*args, "http://%s%s" % (LISTEN, path))
        location = next((line.split(":", 1)[1].strip() for line in headers.splitlines()
                         if line.lower().startswith("location:")), "")
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(location).query)
        return query.get("flash", [""])[0]

    def sql(self, query):
        out = run("sqlite3", "-json", self.db, query).stdout
        return json.loads(out) if out.strip() else []

    def results(self):
        try:
            with open(os.path.join(self.data_dir, "monitor_state.json")) as state:
                return json.load(state).get("last_results", {})
        except (OSError, ValueError):
            return {}


def settle(path):
    """Waits until the capture log has had no new line for three seconds."""
    size, quiet = -1, 0
    while quiet < 15:
        now = os.path.getsize(path)
        quiet = quiet + 1 if now == size else 0
        size = now
        time.sleep(0.2)


def main():
    name, binary = sys.argv[1], os.path.abspath(sys.argv[2])
    with open(os.path.join(HERE, "monitors.json"), encoding="utf-8") as text:
        table = json.load(text)
    monitors = table["monitors"]
    work = tempfile.mkdtemp(prefix="efx-")
    ns = Namespace(monitors)
    capture = None
    try:
        ca, cert, key = make_certificates(work, table["tls_names"])
        log = os.path.join(work, "requests.log")
        capture = subprocess.Popen(ns.wrap("/usr/bin/python3", CAPTURE, log, cert, key), stdout=subprocess.PIPE, text=True)
        assert capture.stdout.readline().strip() == "ready"
        data_dir = os.path.join(work, "data")
        node = Node(ns, binary, data_dir, ca)
        node.init()
        node.start()
        node.sign_in()
        for row in node.sql("SELECT check_id FROM checks;"):  # the examples init stores
            node.post("/admin/checks/delete", {"check_id": row["check_id"]})
        refused = {}
        for monitor in monitors:
            fields = {"label": monitor["id"], "check_id": monitor["id"], "kind": monitor["kind"],
                      "interval_secs": "3600"}
            fields.update(monitor["form"])
            flash = node.post("/admin/checks/save", fields)
            if not flash.startswith("check_saved"):
                refused[monitor["id"]] = flash
        node.stop()
        stored = [row["check_id"] for row in node.sql("SELECT check_id FROM checks ORDER BY check_id;")]
        with open(os.path.join(HERE, name + ".sql"), "w") as dump:
            dump.write(run("sqlite3", node.db, ".dump").stdout)

        # The first cycle of a start, with nothing run before: what each stored monitor asks.
        state = os.path.join(data_dir, "monitor_state.json")
        if os.path.exists(state):
            os.remove(state)
        open(log, "w").close()
        node.start()
        deadline = time.time() + 300
        while not set(stored) <= set(node.results()) and time.time() < deadline:
            time.sleep(0.5)
        settle(log)
        results = node.results()
        node.stop()
        with open(log) as lines:
            events = [json.loads(line) for line in lines if line.strip()]
        owner = {}
        for monitor in monitors:
            for address in monitor.get("at", []):
                owner[address] = monitor["id"]
        requests = {"build": name, "monitors": {}, "refused_at_save": refused, "elsewhere": []}
        for monitor_id in stored:
            requests["monitors"][monitor_id] = {"requests": [], "result": results.get(monitor_id, {}).get("message")}
        for event in events:
            monitor_id = owner.get(event.get("local"))
            if monitor_id in requests["monitors"]:
                requests["monitors"][monitor_id]["requests"].append(event)
            else:
                requests["elsewhere"].append(event)
        for entry in requests["monitors"].values():
            entry["requests"].sort(key=lambda event: json.dumps(event, sort_keys=True))
        requests["elsewhere"].sort(key=lambda event: json.dumps(event, sort_keys=True))
        with open(os.path.join(HERE, name + ".requests.json"), "w", encoding="utf-8") as out:
            json.dump(requests, out, indent=1, sort_keys=True, ensure_ascii=False)
            out.write("\n")
        print("%s: %d stored, %d refused at save, %d requests" % (name, len(stored), len(refused), len(events)))
    except Exception:
        sys.stderr.write(open(os.path.join(work, "serve.log")).read()[-4000:] if os.path.exists(os.path.join(work, "serve.log")) else "")
        raise
    finally:
        if capture:
            capture.kill()
        ns.remove()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
