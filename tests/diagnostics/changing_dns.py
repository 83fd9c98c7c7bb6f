#!/usr/bin/python3
# A name server whose answers live for no time at all and change: on UDP 127.0.0.1:53 of its
# namespace it answers A queries for one name with the first of the given addresses the first
# time and with the last one every time after (TTL 0), AAAA queries for it with no address, and
# any other name with NXDOMAIN. Each query goes to the log as "<type> <name> <answer>".
# Usage: changing_dns.py NAME FIRST,LATER LOG READY_FILE
import socket
import struct
import sys

name, addresses, log_path, ready_path = sys.argv[1].lower(), sys.argv[2].split(","), sys.argv[3], sys.argv[4]
TYPE_A, TYPE_AAAA = 1, 28


def question(packet):
    labels, at = [], 12
    while packet[at]:
        length = packet[at]
        labels.append(packet[at + 1:at + 1 + length].decode("ascii", "replace"))
        at += 1 + length
    qtype, = struct.unpack("!H", packet[at + 1:at + 3])
    return ".".join(labels).lower(), qtype, packet[12:at + 5]


server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
server.bind(("127.0.0.1", 53))
open(ready_path, "w").close()
a_answers = 0
while True:
    packet, client = server.recvfrom(4096)
    if len(packet) < 17:
        continue
    asked, qtype, raw_question = question(packet)
    answers, answer_text = [], "-"
    if asked == name and qtype == TYPE_A:
        address = addresses[min(a_answers, len(addresses) - 1)]
        a_answers += 1
        answers.append(struct.pack("!HHHIH", 0xC00C, TYPE_A, 1, 0, 4) + socket.inet_aton(address))
        answer_text = address
    rcode = 0 if asked == name else 3
    header = packet[:2] + struct.pack("!HHHHH", 0x8180 | rcode, 1, len(answers), 0, 0)
    server.sendto(header + raw_question + b"".join(answers), client)
    with open(log_path, "a") as log:
        log.write("%s %s %s\n" % ({TYPE_A: "A", TYPE_AAAA: "AAAA"}.get(qtype, str(qtype)), asked, answer_text))
