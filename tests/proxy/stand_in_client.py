#!/usr/bin/python3
# The proxy tests' stand-in for the embedded client program: invoked as "PROGRAM run -c CONFIG",
# it reads the inbound of CONFIG and serves it as a SOCKS5 or HTTP proxy that connects out
# directly, or fails in one of the ways the probe must handle. Like the real client it takes only
# the inbound's accounts (a SOCKS5 inbound with "auth": "password", an HTTP inbound with
# "accounts") and turns every other client away. What it does is set by behaviour.json beside
# this file: {"mode": ..., "fake_proxy": path, "report": path, "proxy_log": path (optional)}.
#   proxy   listen on the inbound (a taken port ends it like the real client: exit 23), recording
#           each client's credentials and destination in behaviour["proxy_log"] when given
#   deny    report a permission error while binding and exit 23
#   exit    write 15 log lines and exit 23 at once
#   silent  write nothing and never listen
#   hold    listen, and once a connection sends something (the probe's request, not the readiness
#           check's bare connect) write CONFIG's path to behaviour["reached"] and answer nothing,
#           until the node ends it
import json
import os
import sys
import time

here = os.path.dirname(os.path.realpath(__file__))
with open(os.path.join(here, "behaviour.json")) as f:
    behaviour = json.load(f)

config_path = sys.argv[3]
with open(config_path) as f:
    config = json.load(f)
inbound = config["inbounds"][0]
host, port = inbound["listen"], inbound["port"]
listen_text = f"{host}:{port}"

with open(behaviour["report"], "a") as report:
    report.write(json.dumps({
        "pid": os.getpid(), "argv": sys.argv[1:], "cwd": os.getcwd(),
        "cwd_mode": oct(os.stat(".").st_mode & 0o777), "config_mode": oct(os.stat(config_path).st_mode & 0o777),
        "config": open(config_path).read(), "port": port,
    }) + "\n")

mode = behaviour["mode"]
if mode == "exit":
    for i in range(15):
        print(f"stand-in log line {i}", flush=True)
        print("", flush=True)
    sys.exit(23)
if mode == "deny":
    print(f"Failed to start: failed to listen TCP on {listen_text} > bind: permission denied", file=sys.stderr)
    sys.exit(23)
if mode == "silent":
    while True:
        time.sleep(60)
if mode == "hold":
    import socket
    server = socket.create_server((host, port))
    while True:
        connection, _ = server.accept()
        if connection.recv(1):
            with open(behaviour["reached"] + ".part", "w") as reached:
                reached.write(config_path)
            os.rename(behaviour["reached"] + ".part", behaviour["reached"])
            while True:
                time.sleep(60)

sys.path.insert(0, os.path.dirname(behaviour["fake_proxy"]))
import fake_proxy  # noqa: E402

settings = inbound.get("settings", {})
accounts = settings.get("accounts", [])
if inbound["protocol"] == "socks" and settings.get("auth", "noauth") == "noauth":
    accounts = []
if len(accounts) > 1:
    sys.exit("the stand-in takes one account")
credentials = (accounts[0]["user"], accounts[0]["pass"]) if accounts else None

print(f"stand-in listening on {listen_text}", flush=True)
try:
    fake_proxy.serve("socks5" if inbound["protocol"] == "socks" else "http", host, port,
                     behaviour.get("proxy_log"), credentials)
except OSError as error:
    print(f"Failed to start: failed to listen TCP on {listen_text} > listen tcp {listen_text}: bind: "
          f"{error.strerror.lower()}", file=sys.stderr, flush=True)
    sys.exit(23)
