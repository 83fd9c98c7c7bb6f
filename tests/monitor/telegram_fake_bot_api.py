# A stand-in for the Telegram Bot API on loopback, over HTTPS with a test certificate.
# Every API request is recorded (path, body, content type); the test reads them back and
# scripts the answers per method through the /__control/ paths. Unscripted requests get an
# "ok" reply: an empty update list for getUpdates, a message object otherwise.
#
# Scripted actions: {"kind": "reply", "status": N, "body": TEXT, "delay": SECONDS}
#                   {"kind": "reply", ..., "hold_until": PATH}   answers once PATH exists (the test
#                       writes it once it has seen the request in flight; two minutes at most)
#                   {"kind": "close"}   closes the connection without any answer
#                   {"kind": "flood", "bytes": N}   N bytes or more of unannounced length
import json
import os
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import https_fake  # noqa: E402


def default_action(method):
    result = [] if method == "getUpdates" else {"message_id": 1}
    return {"kind": "reply", "status": 200, "body": json.dumps({"ok": True, "result": result})}


class Handler(https_fake.Handler):
    script = https_fake.Script()
    push_key = "method"

    def do_GET(self):
        if not self.answer_control():
            self.answer(404, "{}")

    def do_POST(self):
        body = self.read_body()
        if self.answer_control(body):
            return
        method = self.path.rsplit("/", 1)[-1]
        entry = {"path": self.path, "body": body.decode("utf-8", "replace"),
                 "content_type": self.headers.get("Content-Type") or ""}
        action = self.script.record(entry, method) or default_action(method)
        if action.get("kind") == "close":
            self.close_connection = True
            return
        if action.get("kind") == "flood":
            return self.flood(action["bytes"])
        time.sleep(action.get("delay", 0))
        hold = action.get("hold_until")
        give_up = time.monotonic() + 120
        while hold and not os.path.exists(hold) and time.monotonic() < give_up:
            time.sleep(0.02)
        self.answer(action.get("status", 200), action.get("body", ""))


https_fake.serve(Handler, "127.0.0.1", int(sys.argv[1]), sys.argv[2], sys.argv[3])
