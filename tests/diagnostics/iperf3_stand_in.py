#!/usr/bin/python3
# A stand-in for iperf3: records its argument list, then plays back what playback.json beside it
# holds for the mode it was started in ("server" for -s, "stream" with --json-stream, "report"
# for the one-report mode): output lines, standard error, the exit status.
import json
import os
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
args = sys.argv[1:]
with open(os.path.join(here, "calls.log"), "a") as log:
    log.write(json.dumps(args) + "\n")
with open(os.path.join(here, "playback.json")) as source:
    playback = json.load(source)

if "-s" in args:
    mode = "server"
elif "--json-stream" in args:
    mode = "stream"
else:
    mode = "report"
if mode == "stream" and playback.get("refuse_json_stream"):
    sys.stderr.write("iperf3: unrecognized option '--json-stream'\nUsage: iperf3 [-s|-c host] [options]\n")
    sys.exit(1)
run = playback.get(mode, {})
out, err = sys.stdout.buffer, sys.stderr.buffer

flood = run.get("flood_stderr", 0)
if flood == "forever":
    chunk = b"e" * 65536
    while True:
        err.write(chunk)
elif flood:
    chunk = b"e" * 65536
    for _ in range(flood // len(chunk)):
        err.write(chunk)
    err.flush()

gate = run.get("gate")
for index, line in enumerate(run.get("lines", [])):
    if gate and index == gate["before_line"]:
        while not os.path.exists(gate["file"]):
            time.sleep(0.02)
    out.write(bytes.fromhex(line[4:]) if line.startswith("hex:") else line.encode())
    out.write(b"\n")
    out.flush()
    time.sleep(run.get("pause", 0))

if run.get("hang"):
    time.sleep(3600)
err.write(run.get("stderr", "").encode())
err.flush()
sys.exit(run.get("exit", 0))
