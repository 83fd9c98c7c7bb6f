"""One end of a TUN lane as an earlier version of the node ran it, which proved no tunnel key: its
TCP lanes began with a frame (a 16-bit length, then an IP packet), its UDP lanes (socat) carried
bare IP packets. It sends echo requests from 10.201.0.2 to 10.201.0.1, as that version's probe
did, every 0.2 s, for two minutes at most. A listener prints "listening" once it listens.

Usage: earlier_lane_end.py stream-dialer|stream-listener|datagram-dialer|datagram-listener HOST PORT
"""
import socket
import struct
import sys
import time

mode, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
deadline = time.monotonic() + 120


def checksum(data):
    total = sum(struct.unpack('!%dH' % (len(data) // 2), data))
    while total >> 16:
        total = (total >> 16) + (total & 0xffff)
    return ~total & 0xffff


def echo_request(sequence):
    icmp = struct.pack('!BBHHH', 8, 0, 0, 7, sequence) + b'earlier!' * 7
    icmp = icmp[:2] + struct.pack('!H', checksum(icmp)) + icmp[4:]
    header = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(icmp), sequence, 0, 64, 1, 0,
                         socket.inet_aton('10.201.0.2'), socket.inet_aton('10.201.0.1'))
    return header[:10] + struct.pack('!H', checksum(header)) + header[12:] + icmp


def stream_lane():
    if mode == 'stream-dialer':
        return socket.create_connection((host, port))
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((host, port))
    server.listen(4)
    print('listening', flush=True)
    return server.accept()[0]


def run_stream():
    lane = stream_lane()
    lane.settimeout(0.2)
    sequence = 0
    while time.monotonic() < deadline:
        sequence += 1
        packet = echo_request(sequence)
        try:
            lane.sendall(struct.pack('!H', len(packet)) + packet)
            if lane.recv(65536) == b'':
                break
        except socket.timeout:
            pass
        except OSError:
            break


def run_datagrams():
    lane = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    lane.settimeout(0.2)
    peer = (host, port) if mode == 'datagram-dialer' else None
    if peer is None:
        lane.bind((host, port))
        print('listening', flush=True)
    sequence = 0
    while time.monotonic() < deadline:
        if peer:
            sequence += 1
            lane.sendto(echo_request(sequence), peer)
        try:
            sender = lane.recvfrom(65536)[1]
            # socat's listener answered whoever sent first.
            if mode == 'datagram-listener':
                peer = sender
        except socket.timeout:
            pass


run_stream() if mode.startswith('stream') else run_datagrams()
print('ended', flush=True)
