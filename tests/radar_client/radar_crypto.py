# The radar envelope and signatures as the radar service computes them, written independently
# of the node with the cryptography package. Used by the fake radar service and, from the
# command line, to cross-check envelopes and signatures made by the node.
#
#   radar_crypto.py seal                       plaintext on stdin -> envelope JSON on stdout
#   radar_crypto.py open                       envelope on stdin  -> plaintext on stdout
#   radar_crypto.py sign-timestamp TS NONCE TAG
#   radar_crypto.py sign-request TS NONCE TAG  body on stdin
#
# The shared secret comes from CASTELLAVOR_RADAR_SHARED_SECRET.
import base64
import hashlib
import hmac
import json
import os
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def secret_bytes():
    return os.environb[b"CASTELLAVOR_RADAR_SHARED_SECRET"]


def aes_key(secret):
    return hashlib.sha256(secret).digest()


def b64(data):
    return base64.b64encode(data).decode("ascii")


def seal(secret, plaintext, iv=None):
    iv = iv if iv is not None else os.urandom(12)
    sealed = AESGCM(aes_key(secret)).encrypt(iv, plaintext, None)
    return {"alg": "AES-256-GCM", "iv": b64(iv), "tag": b64(sealed[-16:]), "ciphertext": b64(sealed[:-16])}


def open_envelope(secret, data):
    envelope = json.loads(data)
    if envelope["alg"] != "AES-256-GCM":
        raise ValueError("unexpected algorithm " + envelope["alg"])
    decode = lambda name: base64.b64decode(envelope[name], validate=True)
    iv, tag, ciphertext = decode("iv"), decode("tag"), decode("ciphertext")
    if len(iv) != 12 or len(tag) != 16:
        raise ValueError("bad iv or tag length")
    return AESGCM(aes_key(secret)).decrypt(iv, ciphertext + tag, None)


def mac(secret, data):
    return hmac.new(secret, data, hashlib.sha256).hexdigest()


def sign_timestamp(secret, timestamp, nonce, tag):
    return mac(secret, ("%s|%s|%s" % (timestamp, nonce, tag)).encode())


def sign_request(secret, body, timestamp, nonce, tag):
    return mac(secret, body + ("|%s|%s|%s" % (timestamp, nonce, tag)).encode())


def main(args):
    secret = secret_bytes()
    if args[0] == "seal":
        sys.stdout.write(json.dumps(seal(secret, sys.stdin.buffer.read()), separators=(",", ":")))
    elif args[0] == "open":
        sys.stdout.buffer.write(open_envelope(secret, sys.stdin.buffer.read()))
    elif args[0] == "sign-timestamp":
        sys.stdout.write(sign_timestamp(secret, args[1], args[2], args[3]))
    elif args[0] == "sign-request":
        sys.stdout.write(sign_request(secret, sys.stdin.buffer.read(), args[1], args[2], args[3]))
    else:
        sys.exit("unknown command " + args[0])


if __name__ == "__main__":
    main(sys.argv[1:])
