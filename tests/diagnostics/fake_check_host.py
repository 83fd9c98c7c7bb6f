# A stand-in for the Check-Host service on loopback, over HTTPS with a test certificate.
#
#   fake_check_host.py PORT CERT KEY
#
#   GET /nodes/hosts                 {"nodes": <the node list the test set up>}
#   GET /check-ping?host=H&node=N... {"ok": 1, "request_id": "req-K"}; remembers the nodes asked
#   GET /check-result/<id>           for each node of that request, its scripted value for this
#                                    fetch (the last one repeats); nodes without a script: null
#
#   POST /__control/setup   {"nodes": {...}, "results": {NODE: [VALUE, ...]}}
#   POST /__control/push    {"path": "nodes"|"ping"|"result", "action": ACTION} one answer, in order
#   POST /__control/release lets every held request go
#   GET  /__control/requests every request seen (path, kind, query pairs), oldest first
#
# Actions: {"kind": "reply", "status": N, "body": TEXT}   {"kind": "close"}   {"kind": "hold"}
#          {"kind": "redirect", "location": URL}   (302 to URL)
# (hold: the request waits for a release, then gets its ordinary answer)
#          {"kind": "flood", "bytes": N, "announced": BOOL}   (https_fake.Handler.flood)
import json
import os
import sys
import threading
import urllib.parse

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import https_fake  # noqa: E402

state = {"nodes": {}, "results": {}, "batches": {}, "fetches": {}, "next_id": 1}
state_lock = threading.Lock()
released = threading.Event()


def kind_of(path):
    if path == "/nodes/hosts":
        return "nodes"
    if path == "/check-ping":
        return "ping"
    if path.startswith("/check-result/"):
        return "result"
    return "other"


def ordinary_answer(kind, path, query):
    with state_lock:
        if kind == "nodes":
            return 200, json.dumps({"nodes": state["nodes"]})
        if kind == "ping":
            request_id = "req-%d" % state["next_id"]
            state["next_id"] += 1
            state["batches"][request_id] = [value for name, value in query if name == "node"]
            return 200, json.dumps({"ok": 1, "request_id": request_id})
        if kind == "result":
            request_id = path[len("/check-result/"):]
            if request_id not in state["batches"]:
                return 404, "{}"
            fetch = state["fetches"].get(request_id, 0)
            state["fetches"][request_id] = fetch + 1
            payload = {}
            for node in state["batches"][request_id]:
                script = state["results"].get(node) or [None]
                payload[node] = script[min(fetch, len(script) - 1)]
            return 200, json.dumps(payload)
    return 404, "{}"


class Handler(https_fake.Handler):
    script = https_fake.Script()
    push_key = "path"

    def do_POST(self):
        body = self.read_body()
        if self.answer_control(body):
            return
        if self.path == "/__control/setup":
            order = json.loads(body)
            with state_lock:
                state["nodes"] = order.get("nodes", {})
                state["results"] = order.get("results", {})
            self.answer(200, "{}")
        elif self.path == "/__control/release":
            released.set()
            self.answer(200, "{}")
        else:
            self.answer(404, "{}")

    def do_GET(self):
        if self.answer_control():
            return
        parts = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qsl(parts.query, keep_blank_values=True)
        kind = kind_of(parts.path)
        entry = {"path": self.path, "kind": kind, "query": query, "accept": self.headers.get("Accept") or ""}
        action = self.script.record(entry, kind) or {"kind": "ordinary"}
        if action["kind"] == "close":
            self.close_connection = True
            return
        if action["kind"] == "hold":
            released.wait(30)
        if action["kind"] == "reply":
            self.answer(action.get("status", 200), action.get("body", ""))
            return
        if action["kind"] == "redirect":
            self.answer(302, "", headers=[("Location", action["location"])])
            return
        if action["kind"] == "flood":
            self.flood(action["bytes"], action.get("announced", False))
            return
        self.answer(*ordinary_answer(kind, parts.path, query))


https_fake.serve(Handler, "127.0.0.1", int(sys.argv[1]), sys.argv[2], sys.argv[3])
