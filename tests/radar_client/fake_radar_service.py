# A stand-in for the central radar service over HTTPS with a test certificate. It checks what
# the node sends the way the service would (content type, user agent, signature header, the
# timestamp hash inside the opened payload), records every request, and answers as the test
# scripts it through the /__control/ paths. It also serves /target/<status> pages, the HTTPS
# targets of the node's probe tasks.
#
#   fake_radar_service.py PORT CERT KEY CLIENT_TAG     (secret in CASTELLAVOR_RADAR_SHARED_SECRET)
#
# Scripted actions, per request path ("status" or "report"), used once each in order:
#   {"kind": "sealed", "status": N, "plaintext": TEXT}   the text sealed in an envelope
#   {"kind": "raw", "status": N, "body": TEXT, "headers": [[NAME, VALUE], ...]}
#   {"kind": "close"}                                     no answer at all
#   {"kind": "flood", "bytes": N}                         N bytes or more of unannounced length
#                                                         (https_fake.Handler.flood)
# Any action may carry "delay": SECONDS before it is carried out.
import json
import os
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
here = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [here, os.path.join(here, "..", "support")]
import https_fake  # noqa: E402
import radar_crypto  # noqa: E402

SECRET = radar_crypto.secret_bytes()
CLIENT_TAG = sys.argv[4]

DEFAULT_PLAINTEXT = {
    "status": {"ok": True, "message": "", "generated_at": "2024-01-01T00:00:00Z", "interval_seconds": 600, "checks": []},
    "report": {"ok": True, "message": "stored"},
}


def examine(headers, body):
    """What the service would judge of one request; the payload when it opens."""
    record = {
        "content_type": headers.get("Content-Type") or "",
        "user_agent": headers.get("User-Agent") or "",
        "nonce": headers.get("X-Vantorel-Radar-Nonce") or "",
        "timestamp": headers.get("X-Vantorel-Radar-Timestamp") or "",
        "signature_ok": False,
        "timestamp_hash_ok": False,
        "payload": None,
        "body": body.decode("utf-8", "replace"),
    }
    expected = radar_crypto.sign_request(SECRET, body, record["timestamp"], record["nonce"], CLIENT_TAG)
    record["signature_ok"] = expected == (headers.get("X-Vantorel-Radar-Signature") or "")
    try:
        plaintext = radar_crypto.open_envelope(SECRET, body)
        record["payload_text"] = plaintext.decode("utf-8")
        payload = json.loads(plaintext)
        record["payload"] = payload
        hash_expected = radar_crypto.sign_timestamp(SECRET, payload.get("timestamp"), record["nonce"], CLIENT_TAG)
        record["timestamp_hash_ok"] = (str(payload.get("timestamp")) == record["timestamp"]
                                       and payload.get("timestamp_hash") == hash_expected)
    except Exception as error:  # recorded for the test to see
        record["error"] = repr(error)
    return record


class Handler(https_fake.Handler):
    script = https_fake.Script()
    push_key = "path"

    def do_GET(self):
        if self.answer_control():
            return
        if self.path == "/target/slow":
            time.sleep(120)
            return self.answer(200, "late", content_type="text/plain")
        if self.path.startswith("/target/"):
            status = int(self.path.rsplit("/", 1)[-1])
            headers = [("Location", "/target/200")] if 300 <= status < 400 else []
            return self.answer(status, "target %d" % status, headers, "text/plain")
        self.answer(404, "{}")

    def do_POST(self):
        body = self.read_body()
        if self.answer_control(body):
            return
        name = self.path.rsplit("/", 1)[-1]
        record = examine(self.headers, body)
        record.update({"path": self.path, "host": self.headers.get("Host") or ""})
        action = self.script.record(record, name)
        if action is None:
            if name not in DEFAULT_PLAINTEXT:
                return self.answer(404, "{}")
            action = {"kind": "sealed", "plaintext": json.dumps(DEFAULT_PLAINTEXT[name])}
        time.sleep(action.get("delay", 0))
        if action["kind"] == "close":
            self.close_connection = True
            return
        if action["kind"] == "flood":
            return self.flood(action["bytes"])
        if action["kind"] == "sealed":
            envelope = radar_crypto.seal(SECRET, action["plaintext"].encode("utf-8"))
            return self.answer(action.get("status", 200), json.dumps(envelope))
        self.answer(action.get("status", 200), action.get("body", ""), action.get("headers", []))


https_fake.serve(Handler, "0.0.0.0", int(sys.argv[1]), sys.argv[2], sys.argv[3])
