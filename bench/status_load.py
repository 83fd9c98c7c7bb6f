#!/usr/bin/env python3
"""The status page under load, beside nginx and prometheus-blackbox-exporter, and one monitor's
history and exports over a day of snapshots.

Run through bench/status_load.sh (it installs the programs and builds the binaries). Everything
runs inside a network namespace of its own: the node, nginx, the exporter, the probe targets and
wrk. Writes a Markdown report (stdout and --out).
"""

import argparse
import gzip
import hashlib
import json
import os
import re
import secrets
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_namespace import Namespace  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
OPEN_BASE = 20000
# Ports per kind of target (open, refused, dropped), widened by --checks beyond 1000.
PORT_SPAN = 1000


def log(text):
    print(text, file=sys.stderr, flush=True)


def target_ports(count):
    """800/100/100 of 1000 (8/1/1 of 10): open, refused, dropped."""
    dropped = count // 10
    refused = count // 10
    opened = count - dropped - refused
    return ([OPEN_BASE + i for i in range(opened)], [OPEN_BASE + PORT_SPAN + i for i in range(refused)],
            [OPEN_BASE + 2 * PORT_SPAN + i for i in range(dropped)])


def all_targets(count):
    opened, refused, dropped = target_ports(count)
    return opened + refused + dropped


LISTENER = r"""
import resource, selectors, socket, sys
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
sel = selectors.DefaultSelector()
for port in range(int(sys.argv[1]), int(sys.argv[2])):
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port)); s.listen(512); s.setblocking(False); sel.register(s, selectors.EVENT_READ)
print("ready", flush=True)
while True:
    for key, _ in sel.select():
        try:
            conn, _ = key.fileobj.accept(); conn.close()
        except OSError:
            pass
"""


def start_targets(ns, count):
    opened, _, dropped = target_ports(count)
    listener = ns.spawn([sys.executable, "-c", LISTENER, str(opened[0]), str(opened[-1] + 1)],
                        stdout=subprocess.PIPE, text=True)
    assert listener.stdout.readline().strip() == "ready"
    ns.run(["iptables", "-A", "INPUT", "-p", "tcp", "--dport", f"{dropped[0]}:{dropped[-1]}", "-j", "DROP"])
    return listener


def free_port(ns_used=set()):
    while True:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port not in ns_used and not (OPEN_BASE <= port < OPEN_BASE + 3 * PORT_SPAN):
            ns_used.add(port)
            return port


def sqlite(db, sql):
    subprocess.run(["sqlite3", "-bail", "-cmd", ".timeout 15000", db], input=sql, text=True, check=True)


def sqlite_value(db, sql):
    out = subprocess.run(["sqlite3", "-cmd", ".timeout 15000", db], input=sql, text=True, check=True,
                         capture_output=True).stdout
    return out.strip()


def quote(text):
    return "'" + text.replace("'", "''") + "'"


def checks_sql(count, interval_secs):
    rows = ["DELETE FROM checks;"]
    for index, port in enumerate(all_targets(count)):
        check_id = f"tcp-{port}"
        definition = json.dumps({"kind": "tcp", "id": check_id, "target": "127.0.0.1", "port": port,
                                 "interval_secs": interval_secs, "timeout_ms": 3000})
        rows.append("INSERT INTO checks (check_id, label, kind, enabled, public_visible, display_group, check_json, "
                    f"created_at_unix, updated_at_unix) VALUES ({quote(check_id)}, {quote('Target ' + str(port))}, "
                    f"'tcp', 1, 1, {quote('Group ' + str(index % 10))}, {quote(definition)}, 1, 1);")
    return "\n".join(rows)


def prepare_data(node_binary, root, count, interval_secs, port):
    data = os.path.join(root, f"data-{count}")
    db = os.path.join(data, "castellavor.db")
    subprocess.run([node_binary, "init", "--data-dir", data, "--db", db, "--listen", f"127.0.0.1:{port}"],
                   check=True, capture_output=True)
    sqlite(db, checks_sql(count, interval_secs))
    return data, db


def proc_cpu_seconds(pid):
    """utime+stime of the process and of the children it waited for."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except FileNotFoundError:
        return 0.0
    return sum(int(fields[i]) for i in (11, 12, 13, 14)) / TICKS


def proc_status_kb(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except FileNotFoundError:
        pass
    return 0


def reset_peak(pid):
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def pids_in(ns, names):
    out = subprocess.run(["ip", "netns", "pids", ns.name], capture_output=True, text=True).stdout.split()
    found = []
    for pid in out:
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() in names:
                    found.append(int(pid))
        except (FileNotFoundError, ProcessLookupError):  # ended meanwhile
            pass
    return found


class Watch:
    """Samples a process's resident memory; kills it above the cap so a run cannot take the machine."""

    def __init__(self, pid_of, cap_mb):
        self.pid_of, self.cap_kb, self.peak_kb, self.killed = pid_of, cap_mb * 1024, 0, False
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        while not self.stop.wait(0.05):
            pids = self.pid_of()
            rss = sum(proc_status_kb(p, "VmRSS") for p in pids)
            self.peak_kb = max(self.peak_kb, rss)
            if rss > self.cap_kb and not self.killed:
                self.killed = True
                for p in pids:
                    os.kill(p, signal.SIGKILL)

    def finish(self):
        self.stop.set()
        self.thread.join()


class Node:
    def __init__(self, ns, binary, data, db, port, cpus):
        self.ns, self.binary, self.data, self.db, self.port, self.cpus = ns, binary, data, db, port, cpus
        self.process = None
        self.log_path = None

    def spawn(self, log_path=None):
        """Starts serve; its standard error goes to `log_path` when given."""
        self.log_path = log_path
        err = open(log_path, "w") if log_path else subprocess.DEVNULL
        self.process = self.ns.spawn([self.binary, "serve", "--data-dir", self.data, "--db", self.db], self.cpus,
                                     stdout=subprocess.DEVNULL, stderr=err,
                                     env={**os.environ, "CASTELLAVOR_CHECKHOST_BASE_URL": "http://127.0.0.1:9"})
        if log_path:
            err.close()

    def start(self, log_path=None, listen_seconds=60):
        snapshots = int(sqlite_value(self.db, "SELECT count(*) FROM snapshots;") or 0)
        self.spawn(log_path)
        wait_until(lambda: self.pid() and port_open(self.ns, self.port), listen_seconds, "node did not listen")
        # The start-up cycle stores a snapshot; measure after it, on a settled database.
        wait_until(lambda: int(sqlite_value(self.db, "SELECT count(*) FROM snapshots;") or 0) > snapshots, 60,
                   "node stored no snapshot")
        time.sleep(1.0)

    def pid(self):
        pids = pids_in(self.ns, {"castellavor_nod", "castellavor_node"})
        return pids[0] if pids else None

    def pids(self):
        pid = self.pid()
        return [pid] if pid else []

    def stop(self):
        # The node and the copy of it that watches for its end: killing only the watcher would
        # leave the node, and the wait below, running.
        for pid in pids_in(self.ns, {"castellavor_nod", "castellavor_node"}):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self.process:
            self.process.wait()
        self.process = None


def port_open(ns, port):
    return subprocess.run(ns.wrap(["curl", "-s", "-o", "/dev/null", "--max-time", "2", f"http://127.0.0.1:{port}/robots"]),
                          capture_output=True).returncode == 0


def wait_until(ready, seconds, what):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if ready():
            return
        time.sleep(0.1)
    raise RuntimeError(what)


def seed_history(db, points):
    """Copies of the newest snapshot, a minute apart going back, up to `points` snapshots in all."""
    have = int(sqlite_value(db, "SELECT count(*) FROM snapshots;"))
    statements = ["BEGIN IMMEDIATE;"]
    for back in range(1, max(points - have, 0) + 1):
        statements.append("INSERT INTO snapshots (created_at_unix, overall_status, system_json, results_json, "
                          f"summary_json) SELECT created_at_unix - {60 * back}, overall_status, system_json, "
                          "results_json, summary_json FROM snapshots ORDER BY id LIMIT 1;")
    statements.append("COMMIT;")
    sqlite(db, "\n".join(statements))


def fetch(ns, port, path, out_file, headers=()):
    started = time.time()
    extra = [arg for header in headers for arg in ("-H", header)]
    ns.run(["curl", "-s", "--max-time", "300", *extra, "-o", out_file, f"http://127.0.0.1:{port}{path}"])
    return time.time() - started


def gzip_bytes(ns, port, path, plain_file):
    """The size of the answer to a client that accepts gzip; it must unpack to the plain answer."""
    packed = plain_file + ".gz"
    fetch(ns, port, path, packed, ["Accept-Encoding: gzip"])
    with open(packed, "rb") as f:
        body = f.read()
    with open(plain_file, "rb") as f:
        plain = f.read()
    os.remove(packed)
    if not body.startswith(b"\x1f\x8b"):
        return None
    if gzip.decompress(body) != plain:
        raise RuntimeError(f"the gzip answer of {path} does not unpack to the plain answer")
    return len(body)


NGINX_CONF = """
worker_processes 2;
pid {root}/nginx.pid;
error_log {root}/error.log;
daemon off;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  keepalive_timeout 0;
  types {{ text/html html; application/json json; }}
  server {{
    listen 127.0.0.1:{port};
    root {root}/www;
    location = / {{ default_type "text/html; charset=utf-8"; try_files /index.html =404; }}
    location = /status.json {{ default_type application/json; }}
  }}
}}
"""


def start_nginx(ns, root, port, cpus):
    with open(os.path.join(root, "nginx.conf"), "w") as f:
        f.write(NGINX_CONF.format(root=root, port=port))
    process = ns.spawn(["nginx", "-c", os.path.join(root, "nginx.conf"), "-p", root], cpus,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until(lambda: port_open(ns, port), 30, "nginx did not listen")
    return process


LATENCY = re.compile(r"^\s+(50|99)%\s+([\d.]+)(us|ms|s)\s*$", re.M)
UNITS = {"us": 0.001, "ms": 1.0, "s": 1000.0}


def run_wrk(ns, url, connections, seconds, cpus):
    threads = min(2, connections)
    out = ns.run(["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s", "--timeout", "10s",
                  "--latency", "-H", "Connection: close", url], cpus, capture_output=True, text=True).stdout
    result = {"requests": 0, "rps": 0.0, "p50_ms": None, "p99_ms": None, "errors": ""}
    match = re.search(r"(\d+) requests in ([\d.]+)(\w+)", out)
    if match:
        result["requests"] = int(match.group(1))
    match = re.search(r"Requests/sec:\s+([\d.]+)", out)
    if match:
        result["rps"] = float(match.group(1))
    for percent, value, unit in LATENCY.findall(out):
        result["p50_ms" if percent == "50" else "p99_ms"] = float(value) * UNITS[unit]
    if result["requests"] == 0:
        result["p50_ms"] = result["p99_ms"] = None
    errors = re.findall(r"(Socket errors:.*|Non-2xx or 3xx responses: \d+)", out)
    result["errors"] = "; ".join(errors)
    return result


def measure(ns, pid_of, url, connections, seconds, client_cpus, cap_mb):
    pids = pid_of()
    for pid in pids:
        reset_peak(pid)
    cpu_before = sum(proc_cpu_seconds(p) for p in pids)
    watch = Watch(pid_of, cap_mb)
    result = run_wrk(ns, url, connections, seconds, client_cpus)
    watch.finish()
    pids_after = pid_of()
    result["cpu_s"] = sum(proc_cpu_seconds(p) for p in pids_after) - cpu_before if pids_after else None
    hwm = sum(proc_status_kb(p, "VmHWM") for p in pids_after)
    result["peak_mb"] = max(hwm, watch.peak_kb) / 1024
    result["killed"] = watch.killed
    result["cpu_ms_per_request"] = (result["cpu_s"] * 1000 / result["requests"]
                                    if result["requests"] and result["cpu_s"] is not None else None)
    return result


def store_next_snapshot(db):
    """A snapshot a minute after the newest, as the next monitor cycle would store it."""
    sqlite(db, "INSERT INTO snapshots (created_at_unix, overall_status, system_json, results_json, summary_json) "
               "SELECT created_at_unix + 60, overall_status, system_json, results_json, summary_json FROM snapshots "
               "ORDER BY created_at_unix DESC, id DESC LIMIT 1;")


def rebuild_after_snapshot(ns, node, db, path):
    """The first request of `path` after a new snapshot, the answers of the one before kept: seconds
    to the last byte and the node's CPU seconds meanwhile."""
    fetch(ns, node.port, path, "/dev/null")
    store_next_snapshot(db)
    time.sleep(1.1)  # past the second the write was made in, as a view a moment after a cycle
    cpu_before = proc_cpu_seconds(node.pid())
    seconds = fetch(ns, node.port, path, "/dev/null")
    return seconds, proc_cpu_seconds(node.pid()) - cpu_before


def http_scenarios(args, ns, root, count, conns_list):
    node_port, nginx_port = free_port(), free_port()
    data, db = prepare_data(args.node, root, count, 3600, node_port)
    node = Node(ns, args.node, data, db, node_port, args.server_cpus)
    node.start()
    seed_history(db, args.history_points)
    time.sleep(1.1)
    www = os.path.join(root, f"nginx-{count}", "www")
    os.makedirs(www)
    cold, packed, rebuilt = {}, {}, {}
    for path, name in (("/", "index.html"), ("/status.json", "status.json")):
        cold[path] = fetch(ns, node_port, path, os.path.join(www, name))
        packed[path] = gzip_bytes(ns, node_port, path, os.path.join(www, name))
    # The window then slides by one snapshot each time, as under a running cycle.
    for path in ("/", "/status.json"):
        rebuilt[path] = rebuild_after_snapshot(ns, node, db, path)
    node.stop()
    nginx_root = os.path.dirname(www)
    nginx = start_nginx(ns, nginx_root, nginx_port, args.server_cpus)
    nginx_pids = lambda: pids_in(ns, {"nginx"})
    rows = []
    try:
        for path, name in (("/", "index.html"), ("/status.json", "status.json")):
            size = os.path.getsize(os.path.join(www, name))
            for connections in conns_list:
                node.start()
                try:
                    fetch(ns, node_port, path, "/dev/null")  # the build after start-up's snapshot
                    mine = measure(ns, node.pids, f"http://127.0.0.1:{node_port}{path}", connections, args.seconds,
                                   args.client_cpus, args.memory_cap_mb)
                finally:
                    node.stop()
                theirs = measure(ns, nginx_pids, f"http://127.0.0.1:{nginx_port}{path}", connections, args.seconds,
                                 args.client_cpus, args.memory_cap_mb)
                rows.append({"checks": count, "path": path, "bytes": size, "gzip_bytes": packed[path],
                             "connections": connections,
                             "node": mine, "nginx": theirs, "cold_s": cold[path], "rebuilt": rebuilt[path]})
                log(json.dumps(rows[-1]))
    finally:
        nginx.send_signal(signal.SIGQUIT)
        nginx.wait()
    return rows


BLACKBOX_CONF = """modules:
  tcp:
    prober: tcp
    timeout: 3s
"""


def probe_with_exporter(ns, port, targets):
    """All targets at once, as a scrape of each would ask: returns the wall time."""
    script = r"""
import sys, threading, time, urllib.request
port, targets = sys.argv[1], sys.argv[2:]
barrier = threading.Barrier(len(targets) + 1)
failures = []
def probe(target):
    barrier.wait()
    try:
        body = urllib.request.urlopen(f"http://127.0.0.1:{port}/probe?module=tcp&target=127.0.0.1:{target}", timeout=30).read()
        if b"probe_success" not in body: failures.append(target)
    except Exception:
        failures.append(target)
threads = [threading.Thread(target=probe, args=(t,)) for t in targets]
for t in threads: t.start()
barrier.wait(); started = time.time()
for t in threads: t.join()
print(time.time() - started, len(failures))
"""
    out = ns.run([sys.executable, "-c", script, str(port)] + [str(t) for t in targets], capture_output=True,
                 text=True).stdout.split()
    return float(out[0]), int(out[1])


def cycle_scenario(args, ns, root):
    count = args.checks
    data, db = prepare_data(args.node, root, count, 10, free_port())
    out = ns.run([args.cycle_bench, "--db", db, "--data-dir", data, "--cycles", "2"], args.server_cpus,
                 capture_output=True, text=True).stdout
    cycles = [json.loads(line) for line in out.splitlines() if line.startswith("{")]

    conf = os.path.join(root, "blackbox.yml")
    with open(conf, "w") as f:
        f.write(BLACKBOX_CONF)
    port = free_port()
    exporter = ns.spawn([args.exporter, f"--config.file={conf}", f"--web.listen-address=127.0.0.1:{port}"],
                        args.server_cpus, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: port_open(ns, port), 30, "exporter did not listen")
        pid = pids_in(ns, {os.path.basename(args.exporter)[:15]})[0]
        reset_peak(pid)
        cpu_before = proc_cpu_seconds(pid)
        wall, failures = probe_with_exporter(ns, port, all_targets(count))
        cpu = proc_cpu_seconds(pid) - cpu_before
    finally:
        exporter.kill()
        exporter.wait()
    return {"node_cycles": cycles, "exporter": {"wall_s": wall, "cpu_s": cpu, "failed_probes": failures}}


HISTORY_PATHS = ("/admin/monitors/history.json", "/admin/monitors/export.csv", "/admin/monitors/export.pdf",
                 "/admin/monitors/export.xlsx")


def admin_session(db):
    """A signed-in session written straight into the table: the cookie's token, its digest stored."""
    token = secrets.token_hex(32)
    now = int(time.time())
    sqlite(db, "INSERT INTO admin_sessions (token, user_id, expires_at_unix, created_at_unix) VALUES "
               f"({quote(hashlib.sha256(token.encode()).hexdigest())}, 1, {now + 86400}, {now});")
    return token


def timed_get(ns, url, token, cpus):
    """curl's own figures: seconds to the last byte, status, bytes and seconds to the first byte."""
    return ns.spawn(["curl", "-s", "-o", "/dev/null", "--max-time", "300", "-b", f"vt_admin_session={token}",
                     "-w", "%{time_total} %{http_code} %{size_download} %{time_starttransfer}", url], cpus,
                    stdout=subprocess.PIPE, text=True)


def finished_with_first_byte(process):
    seconds, status, size, first_byte = process.communicate()[0].split()
    if status != "200":
        raise RuntimeError(f"admin request answered {status}")
    return float(seconds), int(size), float(first_byte)


def finished(process):
    seconds, size, _ = finished_with_first_byte(process)
    return seconds, size


HISTORY_TABLES = ("history_names", "history_texts", "history_points", "history_blocks", "history_unreadable",
                  "history_aliases", "history_gaps", "history_progress")


def seed_day(args, db):
    """Stores the day's snapshots in the layout of a build from before any per-monitor history:
    whatever history this build keeps is dropped first."""
    triggers = sqlite_value(db, "SELECT group_concat(name) FROM sqlite_master WHERE type = 'trigger' "
                                "AND tbl_name = 'snapshots';")
    drops = "".join(f"DROP TRIGGER {name};" for name in triggers.split(",")) if triggers else ""
    drops += "DROP TABLE IF EXISTS check_results;"
    drops += "".join(f"DROP TABLE IF EXISTS {table};" for table in HISTORY_TABLES)
    sqlite(db, drops)
    seed_history(db, args.day_snapshots)


def table_bytes(db):
    """Bytes of the file's pages by table (indexes counted with their table), and the free pages."""
    out = sqlite_value(db, "SELECT owner || ' ' || bytes FROM (SELECT coalesce(m.tbl_name, d.name) AS owner, "
                           "SUM(d.pgsize) AS bytes FROM dbstat AS d LEFT JOIN sqlite_master AS m ON m.name = d.name "
                           "GROUP BY owner);")
    sizes = {}
    for line in out.splitlines():
        name, size = line.rsplit(" ", 1)
        sizes[name] = int(size)
    page_size = int(sqlite_value(db, "PRAGMA page_size;"))
    sizes["(free pages)"] = int(sqlite_value(db, "PRAGMA freelist_count;")) * page_size
    return sizes


def history_ready(db):
    """True once nothing of the history remains to fill or remove (always for a build without it)."""
    tables = sqlite_value(db, "SELECT group_concat(name) FROM sqlite_master WHERE type = 'table';").split(",")
    if "history_gaps" not in tables:
        return True
    pending = int(sqlite_value(db, "SELECT (SELECT count(*) FROM history_gaps) + (SELECT (SELECT MAX(id) FROM "
                                   "snapshots) > known_through FROM history_progress);") or 0)
    return pending == 0 and "check_results" not in tables


def free_bytes(db):
    return int(sqlite_value(db, "PRAGMA freelist_count;")) * int(sqlite_value(db, "PRAGMA page_size;"))


def file_bytes(db):
    return sum(os.path.getsize(db + suffix) for suffix in ("", "-wal") if os.path.exists(db + suffix))


# Free room below this stays in the file (the next snapshots take it); a build that gives the rest
# back has this long after the history's work to do it (it waits for the cycle's next snapshot).
FREE_BYTES_KEPT = 16 << 20
GIVE_BACK_SECONDS = 240


def public_page_views(ns, port, stop):
    """`/` fetched one at a time until `stop` is set: (seconds since the start, seconds it took)."""
    views = []
    started = time.time()
    while not stop.is_set():
        out = subprocess.run(ns.wrap(["curl", "-s", "-o", "/dev/null", "--max-time", "120", "-w",
                                      "%{http_code} %{time_total}", f"http://127.0.0.1:{port}/"]),
                             capture_output=True, text=True).stdout.split()
        if len(out) == 2 and out[0] == "200":
            views.append((time.time() - started, float(out[1])))
        stop.wait(0.2)
    return views


def upgrade_start(ns, binary, data, source_db, port, cpus, root, label):
    """Starts `binary` on a copy of `source_db` that needs an upgrade: seconds to the first answered
    request, and to a history with nothing left to fill or remove; `/` viewed one at a time all the
    while and once the work (giving free pages back included) is over; the copy's size then. Also
    the copy's path."""
    db = os.path.join(root, f"upgrade-{label}.db")
    shutil.copyfile(source_db, db)
    source_bytes = file_bytes(db)
    node = Node(ns, binary, data, db, port, cpus)
    log_path = os.path.join(root, f"upgrade-{label}.log")
    started = time.time()
    node.spawn(log_path)
    try:
        wait_until(lambda: port_open(ns, port), 3600, "node did not listen after the upgrade")
        first_answer = time.time() - started
        stop = threading.Event()
        during = []
        watcher = threading.Thread(target=lambda: during.extend(public_page_views(ns, port, stop)), daemon=True)
        watcher.start()
        try:
            wait_until(lambda: history_ready(db), 3600, "the history was not filled")
            ready = time.time() - started
            given_back = time.time() + GIVE_BACK_SECONDS
            while time.time() < given_back and free_bytes(db) > FREE_BYTES_KEPT:
                time.sleep(1)
            settled = time.time() - started
        finally:
            stop.set()
            watcher.join()
        after = []
        for _ in range(20):
            out = ns.output(["curl", "-s", "-o", "/dev/null", "-w", "%{time_total}", f"http://127.0.0.1:{port}/"])
            after.append(float(out))
    finally:
        node.stop()
    with open(log_path) as f:
        progress = [line.rstrip() for line in f if line.startswith("history")]
    shown = progress if len(progress) <= 8 else progress[:3] + ["..."] + progress[-4:]
    return {"label": label, "first_answer_s": first_answer, "ready_s": ready, "settled_s": settled, "log": shown,
            "source_bytes": source_bytes, "bytes_after": file_bytes(db), "free_bytes_after": free_bytes(db),
            "views_during": [t for at, t in during if at <= ready - first_answer],
            "views_giving_back": [t for at, t in during if ready - first_answer < at <= settled - first_answer],
            "views_after": after}, db


def cycle_on_day(args, ns, data, db):
    """The monitor cycle against the day's database: every check due, then none."""
    state = os.path.join(data, "monitor_state.json")
    if os.path.exists(state):
        os.remove(state)
    out = ns.run([args.cycle_bench, "--db", db, "--data-dir", data, "--cycles", "2"], args.server_cpus,
                 capture_output=True, text=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.startswith("{")]


def rename_while_cycling(args, ns, node, token, monitor):
    """Renames one monitor while the cycle runs every 10 s: the answer's seconds, and the longest
    gap between stored snapshots from 30 s before it until 30 s after it."""
    sqlite(node.db, "UPDATE checks SET check_json = replace(check_json, '\"interval_secs\": 3600', "
                    "'\"interval_secs\": 10');")
    log_path = node.db + ".rename.log"
    node.start(log_path)
    try:
        newest = lambda: int(sqlite_value(node.db, "SELECT MAX(id) FROM snapshots;"))
        first = newest()
        wait_until(lambda: newest() >= first + 3, 600, "the cycle stored no snapshots")
        port = int(monitor.split("-")[1])
        definition = json.dumps({"kind": "tcp", "id": monitor + "-renamed", "target": "127.0.0.1", "port": port,
                                 "interval_secs": 10, "timeout_ms": 3000})
        origin = f"http://127.0.0.1:{node.port}"
        started = time.time()
        out = ns.run(["curl", "-s", "-o", "/dev/null", "--max-time", "1800", "-b", f"vt_admin_session={token}",
                      "-H", f"Origin: {origin}", "-w", "%{http_code} %{redirect_url} %{time_total}",
                      "--data-urlencode", f"label=Renamed {port}", "--data-urlencode", f"original_check_id={monitor}",
                      "--data-urlencode", f"check_json={definition}", f"{origin}/admin/checks/save"],
                     capture_output=True, text=True).stdout.split()
        answered = time.time()
        if out[0] != "302" or "check_saved" not in out[1]:
            raise RuntimeError(f"the rename answered {out}")
        wait_until(lambda: time.time() > answered + 30, 60, "")
        times = [int(t) for t in sqlite_value(
            node.db, f"SELECT group_concat(created_at_unix) FROM (SELECT created_at_unix FROM snapshots WHERE "
                     f"created_at_unix >= {int(started) - 30} ORDER BY id);").split(",")]
    finally:
        node.stop()
    with open(log_path) as f:
        text = f.read()
    gaps = [b - a for a, b in zip(times, times[1:])]
    return {"answer_s": float(out[2]), "longest_gap_s": max(gaps) if gaps else None, "snapshots": len(times),
            "locked_lines": text.count("database is locked"), "cycle_errors": text.count("monitor cycle error")}


def history_scenario(args, ns, root):
    """One monitor's history and its three exports over a day of snapshots, alone and eight at once;
    the upgrade of a file of that day, the room the history takes, the cycle beside it, and a rename
    while the cycle runs."""
    count = args.checks
    port = free_port()
    # The file is made as the build it is upgraded from made it (modes of the file included).
    data, db = prepare_data(args.earlier_node or args.node, root, count, 3600, port)
    node = Node(ns, args.node, data, db, port, args.server_cpus)
    node.start()  # its start-up cycle stores the snapshot that the day is copied from
    node.stop()
    seed_day(args, db)
    snapshots_only = table_bytes(db)
    label = "from snapshots alone"
    if args.earlier_node:
        # The file as the build before this one leaves it: its set-up fills its own copy.
        subprocess.run([args.earlier_node, "init", "--data-dir", data, "--db", db, "--listen",
                        f"127.0.0.1:{port}"], check=True, capture_output=True)
        label = "from the earlier copy"
    result, db = upgrade_start(ns, args.node, data, db, port, args.server_cpus, root, label)
    upgrades = [result]
    log(json.dumps(result))
    node = Node(ns, args.node, data, db, port, args.server_cpus)
    sizes = table_bytes(db)
    db_bytes = file_bytes(db)
    day_cycles = cycle_on_day(args, ns, data, db)
    log(json.dumps(day_cycles))
    token = admin_session(db)
    oldest, newest = sqlite_value(db, "SELECT MIN(created_at_unix) || ' ' || MAX(created_at_unix) FROM snapshots;").split()
    monitors = [f"tcp-{p}" for p in all_targets(count)[:8]]
    url = lambda path, monitor: (f"http://127.0.0.1:{port}{path}?check_id={monitor}&from_unix={oldest}"
                                 f"&to_unix={int(newest) + 3600}")
    rows = []
    node.start()
    try:
        for path in HISTORY_PATHS:
            cpu_before = proc_cpu_seconds(node.pid())
            single = [finished(timed_get(ns, url(path, monitors[0]), token, args.client_cpus))
                      for _ in range(args.history_rounds)]
            cpu_s = (proc_cpu_seconds(node.pid()) - cpu_before) / args.history_rounds
            crowd = []
            for _ in range(args.history_rounds):
                batch = [timed_get(ns, url(path, monitor), token, args.client_cpus) for monitor in monitors]
                crowd += [finished(process) for process in batch]
            rows.append({"path": path, "bytes": single[0][1], "single": [t for t, _ in single],
                         "cpu_s": cpu_s, "eight": [t for t, _ in crowd]})
            log(json.dumps(rows[-1]))
        admin, health = admin_rows(args, ns, port, token)
    finally:
        node.stop()
    rename = rename_while_cycling(args, ns, node, token, monitors[-1]) if args.rename else None
    log(json.dumps(rename))
    return {"checks": count, "snapshots": int(sqlite_value(db, "SELECT count(*) FROM snapshots;")),
            "db_bytes": db_bytes, "sizes": sizes, "snapshots_only": snapshots_only, "upgrades": upgrades,
            "day_cycles": day_cycles, "rename": rename, "rows": rows, "admin": admin, "health": health}


ADMIN_SECTIONS = ("/admin/", "/admin/monitors", "/admin/folders", "/admin/notifications", "/admin/backups",
                  "/admin/enterprise", "/admin/source-ip", "/admin/forwarding", "/admin/sockets",
                  "/admin/panel-settings")
SERVER_HEALTH_PATH = "/admin/server-health"


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, round(share * len(ordered) + 0.5) - 1))]


def admin_rows(args, ns, port, token):
    """Each admin section, one request at a time, and the server-health page: its first view after
    start-up, then the views that follow it (seconds to the first byte)."""
    get = lambda path: finished_with_first_byte(timed_get(ns, f"http://127.0.0.1:{port}{path}", token,
                                                          args.client_cpus))
    first_health = get(SERVER_HEALTH_PATH)
    rows = []
    for path in ADMIN_SECTIONS:
        get(path)  # whatever the node keeps between views is in place before the timed ones
        timed = [get(path) for _ in range(args.admin_rounds)]
        rows.append({"path": path, "bytes": timed[0][1], "last_byte": [t for t, _, _ in timed]})
        log(json.dumps(rows[-1]))
    later = [get(SERVER_HEALTH_PATH) for _ in range(args.admin_rounds)]
    health = {"first_view_first_byte": first_health[2], "first_view_last_byte": first_health[0],
              "bytes": later[0][1], "first_byte": [f for _, _, f in later], "last_byte": [t for t, _, _ in later]}
    log(json.dumps(health))
    return rows, health


def admin_report(args, history):
    rows, health = history["admin"], history["health"]
    lines = ["", f"Admin sections over the same database ({history['checks']} monitors, {history['snapshots']} "
             f"snapshots): seconds to the last byte, {args.admin_rounds} requests one at a time after one untimed:",
             "", "| path | bytes | p50 s | p99 s | max s |", "|---|---|---|---|---|"]
    for row in rows:
        times = row["last_byte"]
        lines.append(f"| {row['path']} | {row['bytes']} | {percentile(times, 0.5):.3f} | "
                     f"{percentile(times, 0.99):.3f} | {max(times):.3f} |")
    firsts = health["first_byte"]
    lines += ["", f"Server health ({SERVER_HEALTH_PATH}): the first view after start-up "
              f"{health['first_view_first_byte']:.3f} s to the first byte ({health['first_view_last_byte']:.3f} s "
              f"to the last); the {args.admin_rounds} views after it: first byte p50 {percentile(firsts, 0.5):.3f} s, "
              f"p99 {percentile(firsts, 0.99):.3f} s, max {max(firsts):.3f} s; last byte p50 "
              f"{percentile(health['last_byte'], 0.5):.3f} s."]
    return lines


def storage_report(history):
    sizes, alone = history["sizes"], history["snapshots_only"]
    snapshots = sizes.get("snapshots", 0)
    extra = {name: size for name, size in sizes.items()
             if name.startswith("history_") or name == "check_results"}
    extra_bytes = sum(extra.values())
    lines = ["", f"Storage of the day ({history['checks']} monitors, {history['snapshots']} snapshots): the file "
             f"{history['db_bytes'] / 1e6:.0f} MB; the snapshots table with its index {snapshots / 1e6:.0f} MB "
             f"(a file of the snapshots alone: {sum(alone.values()) / 1e6:.0f} MB); the per-monitor history "
             f"{extra_bytes / 1e6:.1f} MB, {100 * extra_bytes / max(snapshots, 1):.1f}% of the snapshots "
             f"({', '.join(f'{n} {v / 1e6:.1f} MB' for n, v in sorted(extra.items()))}); free pages "
             f"{sizes.get('(free pages)', 0) / 1e6:.0f} MB."]
    for upgrade in history["upgrades"]:
        lines.append(f"Start on a file that needs the upgrade ({upgrade['label']}): first answered request after "
                     f"{upgrade['first_answer_s']:.1f} s; nothing left to fill or remove after {upgrade['ready_s']:.1f} s; "
                     f"free pages given back (or kept) by {upgrade['settled_s']:.1f} s.")
        views = [(name, upgrade[key]) for name, key in (("while the history was filled, gathered and removed",
                                                         "views_during"),
                                                        ("while free pages went back (or were waited for)",
                                                         "views_giving_back"),
                                                        ("once the work was over", "views_after"))]
        lines.append("`/` viewed one at a time: " + "; ".join(
            f"{name}: {len(times)} views, p50 {percentile(times, 0.5):.3f} s, p90 {percentile(times, 0.9):.3f} s, "
            f"max {max(times):.3f} s" for name, times in views if times) + ".")
        lines.append(f"The file: {upgrade['source_bytes'] / 1e6:.0f} MB before the upgrade, "
                     f"{upgrade['bytes_after'] / 1e6:.0f} MB after the work, {upgrade['free_bytes_after'] / 1e6:.0f} MB "
                     "of it free pages.")
        lines += [f"    {line}" for line in upgrade["log"]]
    cycles = history["day_cycles"]
    if cycles:
        lines.append("The monitor cycle against the day's file: " + "; ".join(
            f"cycle {c['cycle']} ({'all due' if c['cycle'] == 1 else 'none due'}) {c['wall_s']:.3f} s wall, "
            f"{c['cpu_s']:.3f} CPU s" for c in cycles) + ".")
    rename = history["rename"]
    if rename:
        gap = "-" if rename["longest_gap_s"] is None else f"{rename['longest_gap_s']} s"
        lines.append(f"A rename of one monitor while the cycle runs every 10 s: answered after {rename['answer_s']:.2f} s; "
                     f"longest gap between snapshots from 30 s before to 30 s after it {gap} ({rename['snapshots']} "
                     f"snapshots); \"database is locked\" {rename['locked_lines']} times, cycle errors "
                     f"{rename['cycle_errors']}.")
    return lines


def history_report(args, history):
    lines = ["", f"One monitor's history and exports over {history['snapshots']} snapshots of "
             f"{history['checks']} checks. "
             f"Seconds to the last byte, {args.history_rounds} requests alone and {args.history_rounds} rounds of "
             "eight at once (eight monitors); the node's CPU seconds per request alone, its sqlite3 and zip "
             "children included:", "",
             "| path | bytes | alone p50 s | alone max s | CPU s/request | eight at once p50 s | eight at once max s |",
             "|---|---|---|---|---|---|---|"]
    for row in history["rows"]:
        lines.append(f"| {row['path']} | {row['bytes']} | {statistics.median(row['single']):.3f} | "
                     f"{max(row['single']):.3f} | {row['cpu_s']:.3f} | {statistics.median(row['eight']):.3f} | "
                     f"{max(row['eight']):.3f} |")
    return storage_report(history) + lines + admin_report(args, history)


def ratio(mine, theirs):
    if mine is None or theirs in (None, 0):
        return "-"
    return f"{mine / theirs:.2f}"


def fmt(value, digits=1):
    return "-" if value is None else f"{value:.{digits}f}"


def report(args, http_rows, cycle, history):
    lines = [f"# Status page under load ({time.strftime('%Y-%m-%d %H:%M:%S', time.gmtime())} UTC)", "",
             f"node: `{args.node}`; servers on CPUs {args.server_cpus}, wrk on CPUs {args.client_cpus}; "
             f"{args.seconds} s per wrk run, `Connection: close` on both sides; "
             f"{args.history_points} stored snapshots.", "",
             "Each figure is the node's, then nginx's serving the same bytes, then node/nginx. \"first request\": "
             "the first view after start-up, every snapshot read; \"after a snapshot\": the first view after one more "
             "snapshot, the answers of the one before kept.", "",
             "| checks | path | bytes | gzip bytes | conns | req/s | p50 ms | p99 ms | CPU ms/req | peak MB | first request s | "
             "after a snapshot s (CPU s) | notes |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for row in http_rows:
        n, x = row["node"], row["nginx"]
        trio = lambda key, d=1: f"{fmt(n[key], d)} / {fmt(x[key], d)} / {ratio(n[key], x[key])}"
        notes = "; ".join(filter(None, [n["errors"], "node killed at memory cap" if n["killed"] else ""]))
        packed = "-" if row["gzip_bytes"] is None else f"{row['gzip_bytes']} ({row['bytes'] / row['gzip_bytes']:.1f}x)"
        lines.append(f"| {row['checks']} | {row['path']} | {row['bytes']} | {packed} | {row['connections']} | {trio('rps')} | "
                     f"{trio('p50_ms', 2)} | {trio('p99_ms', 2)} | {trio('cpu_ms_per_request', 3)} | "
                     f"{trio('peak_mb')} | {row['cold_s']:.2f} | {row['rebuilt'][0]:.3f} ({row['rebuilt'][1]:.2f}) | "
                     f"{notes} |")
    if cycle:
        e = cycle["exporter"]
        lines += ["", f"Monitor cycle over {args.checks} TCP checks (8 in 10 open, 1 refused, 1 dropped, 3 s time-out), "
                  "beside prometheus-blackbox-exporter probing the same targets all at once:", "",
                  "| run | wall s | CPU s | exporter wall s | exporter CPU s | wall ratio | CPU ratio |",
                  "|---|---|---|---|---|---|---|"]
        for c in cycle["node_cycles"]:
            what = "cycle 1 (all due)" if c["cycle"] == 1 else f"cycle {c['cycle']} (none due)"
            lines.append(f"| {what} | {c['wall_s']:.3f} | {c['cpu_s']:.3f} | {e['wall_s']:.3f} | {e['cpu_s']:.3f} | "
                         f"{ratio(c['wall_s'], e['wall_s'])} | {ratio(c['cpu_s'], e['cpu_s'])} |")
        lines.append(f"\nexporter probes that failed to answer: {e['failed_probes']}")
    if history:
        lines += history_report(args, history)
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--node", required=True)
    parser.add_argument("--cycle-bench", required=True)
    parser.add_argument("--exporter", default=shutil.which("prometheus-blackbox-exporter"))
    parser.add_argument("--server-cpus", default="2,3")
    parser.add_argument("--client-cpus", default="4,5")
    parser.add_argument("--seconds", type=int, default=3)
    parser.add_argument("--history-points", type=int, default=48)
    parser.add_argument("--checks", type=int, default=1000, help="monitors of the large runs")
    parser.add_argument("--day-snapshots", type=int, default=1443, help="snapshots of the history runs")
    parser.add_argument("--history-rounds", type=int, default=5)
    parser.add_argument("--earlier-node", help="a build of the previous version: start on a file it upgraded instead")
    parser.add_argument("--no-rename", dest="rename", action="store_false", help="skip the rename while cycling")
    parser.add_argument("--admin-rounds", type=int, default=30, help="timed requests of each admin section")
    parser.add_argument("--memory-cap-mb", type=int, default=4096)
    parser.add_argument("--only", choices=["http", "cycle", "history", "all"], default="all")
    parser.add_argument("--out")
    args = parser.parse_args()
    args.node = os.path.abspath(args.node)
    args.cycle_bench = os.path.abspath(args.cycle_bench)
    if args.earlier_node:
        args.earlier_node = os.path.abspath(args.earlier_node)
    global PORT_SPAN
    PORT_SPAN = max(1000, -(-args.checks // 1000) * 1000)

    ns = Namespace("bench")
    root = tempfile.mkdtemp(prefix="castellavor-bench-")
    os.chmod(root, 0o755)  # nginx's workers read their files as an unprivileged user
    listener = None
    try:
        listener = start_targets(ns, args.checks)
        http_rows, cycle, history = [], None, None
        if args.only in ("http", "all"):
            for count in sorted({10, args.checks}):
                http_rows += http_scenarios(args, ns, root, count, [16, 256])
        if args.only in ("cycle", "all"):
            cycle = cycle_scenario(args, ns, root)
        if args.only in ("history", "all"):
            history = history_scenario(args, ns, root)
        text = report(args, http_rows, cycle, history)
        print(text)
        if args.out:
            with open(args.out, "w") as f:
                f.write(text)
    finally:
        if listener:
            listener.kill()
        ns.remove()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
