#!/usr/bin/env python3
"""tun-helper throughput, packet loss and latency beside the plain veth under it.

Run through bench/tun_load.sh (it installs iperf3 and builds the node). Two network namespaces of
its own joined by one veth; for each node build and each lane count, a listen-side helper in one
namespace and a connect-side helper in the other make a tunnel over that veth. iperf3 runs over
the veth and over the tunnel, ping measures idle round trips, the TUN devices' counters give the
packets dropped at the device, and the helpers' threads their CPU time. Writes a Markdown report
(stdout and --out).
"""

import argparse
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_namespace import Namespace  # noqa: E402

TUN = "cvbench"
OUTER = ("10.91.0.1", "10.91.0.2")  # dialing side, listening side
INNER = ("10.92.0.1", "10.92.0.2")
LANE_PORT = 7100


def log(text):
    print(text, file=sys.stderr, flush=True)


def wait_until(ready, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if ready():
            return
        time.sleep(0.05)
    raise RuntimeError(f"timed out waiting for {what}")


def join_with_veth(dialer, listener):
    dialer.run(["ip", "link", "add", "cvveth", "type", "veth", "peer", "name", "cvveth", "netns", listener.name])
    for ns, address in ((dialer, OUTER[0]), (listener, OUTER[1])):
        ns.run(["ip", "addr", "add", f"{address}/24", "dev", "cvveth"])
        ns.run(["ip", "link", "set", "cvveth", "up"])


def iperf3(client_ns, server_ns, address, args):
    server = server_ns.spawn(["iperf3", "-s", "-1", "-B", address], args.cpus, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: f"{address}:5201" in server_ns.output(["ss", "-Htln"]), 10, "the iperf3 server")
        report = json.loads(client_ns.output(
            ["iperf3", "-c", address, "-t", str(args.seconds), "-P", str(args.streams), "-J"], args.cpus))
    finally:
        server.wait(timeout=30)
    end = report["end"]
    return end["sum_received"]["bits_per_second"] / 1e6, end["sum_sent"].get("retransmits", 0)


def ping(ns, address, count):
    """Round trips in ms, one a packet, 37 ms apart (no multiple of a 10 ms timer)."""
    out = subprocess.run(ns.wrap(["ping", "-n", "-c", str(count), "-i", "0.037", "-W", "2", address]),
                         capture_output=True, text=True).stdout
    return [float(t) for t in re.findall(r"time=([0-9.]+) ms", out)]


def thread_run_seconds(pid):
    """Time on a CPU of each thread of the process, from the scheduler's own account."""
    seconds = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                seconds[task] = int(f.read().split()[0]) / 1e9
        except FileNotFoundError:
            pass
    return seconds


def tun_counters(ns):
    stats = json.loads(ns.output(["ip", "-s", "-j", "link", "show", "dev", TUN]))[0]["stats64"]
    return {"tx_packets": stats["tx"]["packets"], "tx_dropped": stats["tx"]["dropped"],
            "rx_packets": stats["rx"]["packets"], "rx_dropped": stats["rx"]["dropped"]}


def link_is_up(ns):
    try:
        return ",UP" in ns.output(["ip", "-o", "link", "show", "dev", TUN])
    except subprocess.CalledProcessError:
        return False


def pings_through(ns, address):
    return subprocess.run(ns.wrap(["ping", "-n", "-c", "1", "-W", "1", address]), capture_output=True).returncode == 0


class Tunnel:
    """A listen-side helper and a connect-side helper over the veth, with inner addresses."""

    def __init__(self, node, dialer, listener, lanes, args):
        self.helpers = []
        self.namespaces = (dialer, listener)
        lane_key = os.urandom(32).hex()
        listen_args = ["--listen-addr", f"{OUTER[1]}:{LANE_PORT}", "--lanes", str(lanes), "--accept-from", OUTER[0]]
        connect_args = []
        for _ in range(lanes):
            connect_args += ["--connect-addr", f"{OUTER[1]}:{LANE_PORT}"]
        for ns, options, local, peer in ((listener, listen_args, INNER[1], INNER[0]),
                                         (dialer, connect_args, INNER[0], INNER[1])):
            # Both helpers prove one lane key to each other; it goes on standard input, as the node gives it.
            helper = ns.spawn([node, "tun-helper", "--interface", TUN] + options, args.cpus, stdin=subprocess.PIPE)
            helper.stdin.write((lane_key + "\n").encode())
            helper.stdin.close()
            self.helpers.append(helper)
            wait_until(lambda: link_is_up(ns), 10, f"{TUN} in {ns.name}")
            ns.run(["ip", "addr", "add", local, "peer", peer, "dev", TUN])
            # The device's own settings, for measuring what they change; the helper keeps the kernel's.
            for setting in ("mtu", "txqueuelen"):
                if getattr(args, setting):
                    ns.run(["ip", "link", "set", "dev", TUN, setting, str(getattr(args, setting))])
        wait_until(lambda: pings_through(dialer, INNER[1]), 15, "a ping through the tunnel")

    def thread_seconds(self):
        seconds = {}
        for helper in self.helpers:
            for task, spent in thread_run_seconds(helper.pid).items():
                seconds[(helper.pid, task)] = spent
        return seconds

    def counters(self):
        return [tun_counters(ns) for ns in self.namespaces]

    def stop(self):
        for helper in self.helpers:
            helper.kill()
            helper.wait()


def measure_once(dialer, listener, address, args, tunnel):
    run = {}
    if tunnel:
        counters_before, threads_before = tunnel.counters(), tunnel.thread_seconds()
    run["mbits"], run["retransmits"] = iperf3(dialer, listener, address, args)
    if tunnel:
        gbits = run["mbits"] * args.seconds / 1000
        threads = {key: spent - threads_before.get(key, 0) for key, spent in tunnel.thread_seconds().items()}
        # CPU time per gigabit carried changes least with the machine's load; the busiest thread
        # bounds what the tunnel could carry with a core of its own.
        run["cpu_per_gbit"] = sum(threads.values()) / gbits
        run["busiest_per_gbit"] = max(threads.values()) / gbits
        delta = [{key: a[key] - b[key] for key in a} for a, b in zip(tunnel.counters(), counters_before)]
        log(f"  TUN counters (dialing side, listening side): {delta}")
        run["lost"] = sum(d["tx_dropped"] + d["rx_dropped"] for d in delta)
        run["offered"] = sum(d["tx_packets"] + d["tx_dropped"] for d in delta)
    run["rtts"] = ping(dialer, address, args.pings)
    log(f"  {run['mbits']:.0f} Mbit/s, ping median {statistics.median(run['rtts']) if run['rtts'] else '-'} ms")
    return run


def measure(label, dialer, listener, address, args, tunnel=None):
    log(label)
    runs = [measure_once(dialer, listener, address, args, tunnel) for _ in range(args.runs)]
    rtts = [rtt for run in runs for rtt in run["rtts"]]
    row = {"what": label, "mbits": [run["mbits"] for run in runs],
           "retransmits": sum(run["retransmits"] for run in runs),
           "ping_median": statistics.median(rtts) if rtts else None, "ping_max": max(rtts) if rtts else None,
           "ping_lost": args.pings * args.runs - len(rtts)}
    if tunnel:
        offered = sum(run["offered"] for run in runs)
        row["dropped"] = 100.0 * sum(run["lost"] for run in runs) / offered if offered else 0.0
        row["cpu_per_gbit"] = statistics.median(run["cpu_per_gbit"] for run in runs)
        row["ceiling_gbits"] = 1 / statistics.median(run["busiest_per_gbit"] for run in runs)
    return row


def fmt(value, digits=1):
    return "-" if value is None else f"{value:,.{digits}f}"


def mbits_text(values):
    low, high = min(values), max(values)
    return fmt(low, 0) if round(low) == round(high) else f"{fmt(low, 0)}–{fmt(high, 0)}"


def report(args, rows):
    device = "".join(f", TUN {setting} {getattr(args, setting)}" for setting in ("mtu", "txqueuelen")
                     if getattr(args, setting))
    lines = [f"tun-helper over a veth between two namespaces{device}: {args.runs} × (iperf3 -t {args.seconds} "
             f"-P {args.streams} from the dialing side, then {args.pings} idle pings 37 ms apart).", "",
             "| what | Mbit/s | of the veth | TCP retransmits | dropped at the TUN devices | helper CPU s per Gbit | "
             "one-core ceiling Gbit/s | ping median ms | added ms | ping max ms | pings lost |",
             "|---|---|---|---|---|---|---|---|---|---|---|"]
    veth = rows[0]
    for row in rows:
        share = statistics.median(row["mbits"]) / statistics.median(veth["mbits"])
        added = None
        if row is not veth and row["ping_median"] is not None and veth["ping_median"] is not None:
            added = row["ping_median"] - veth["ping_median"]
        dropped = f"{row['dropped']:.2f} %" if "dropped" in row else "-"
        lines.append(f"| {row['what']} | {mbits_text(row['mbits'])} | {share:.3f} | {row['retransmits']} | "
                     f"{dropped} | {fmt(row.get('cpu_per_gbit'), 2)} | {fmt(row.get('ceiling_gbits'), 2)} | "
                     f"{fmt(row['ping_median'], 3)} | {fmt(added, 3)} | {fmt(row['ping_max'], 3)} | "
                     f"{row['ping_lost']} |")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--node", action="append", required=True,
                        help="BINARY or LABEL=BINARY; repeat to compare builds in one run")
    parser.add_argument("--lanes", default="1,2")
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--streams", type=int, default=1)
    parser.add_argument("--pings", type=int, default=200)
    parser.add_argument("--mtu", type=int, help="set on both TUN devices (the kernel's 1500 otherwise)")
    parser.add_argument("--txqueuelen", type=int, help="set on both TUN devices (the kernel's 500 otherwise)")
    parser.add_argument("--cpus", help="taskset list for the helpers, iperf3 and ping")
    parser.add_argument("--out")
    args = parser.parse_args()

    builds = []
    for text in args.node:
        label, _, binary = text.rpartition("=")
        builds.append((label or "tun-helper", os.path.abspath(binary)))

    dialer, listener = Namespace("tunbench-dial"), Namespace("tunbench-listen")
    rows = []
    try:
        join_with_veth(dialer, listener)
        rows.append(measure("plain veth", dialer, listener, OUTER[1], args))
        for label, binary in builds:
            for lanes in [int(n) for n in args.lanes.split(",")]:
                tunnel = Tunnel(binary, dialer, listener, lanes, args)
                try:
                    what = f"{label}, {lanes} lane{'s' if lanes > 1 else ''}"
                    rows.append(measure(what, dialer, listener, INNER[1], args, tunnel))
                finally:
                    tunnel.stop()
    finally:
        dialer.remove()
        listener.remove()

    text = report(args, rows)
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
