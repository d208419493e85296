#!/usr/bin/env python3
"""Forged-source datagrams against every UDP port of the reference test server.

Runs in the client namespace of e2e/netns/udp_reflect_lab.sh. A raw socket
sends each request with the victim's address and port as its source; the
victim is a plain UDP socket on that address and port that only counts what
arrives and never answers, as a third party would. Every request of a case is
sent `repeat` times, so that repeats and budgets are exercised as well.

  udp_reflect_probe.py SERVER_IP VICTIM_IP CAPACITY VOIP_UP VOIP_DOWN LATENCY SIP

Prints one line per case, "<case> sent=<bytes> got=<bytes> largest=<bytes>",
and exits 1 when a case got more bytes back than it sent, or any single
answer was larger than the request it answered.
"""
import socket
import struct
import sys
import time

VICTIM_PORT = 40000
REPEAT = 20
QUIET_S = 1.0


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def forged(src, dst, dport, payload):
    udp = struct.pack("!HHHH", VICTIM_PORT, dport, 8 + len(payload), 0) + payload
    pseudo = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack("!BBH", 0, 17, len(udp))
    c = checksum(pseudo + udp) or 0xFFFF
    udp = udp[:6] + struct.pack("!H", c) + udp[8:]
    # The kernel fills the total length, the id and the header checksum.
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 0, 0, 0, 64, 17, 0,
                     socket.inet_aton(src), socket.inet_aton(dst))
    return ip + udp


def main():
    server, victim = sys.argv[1], sys.argv[2]
    capacity, voip_up, voip_down, latency, sip = (int(p) for p in sys.argv[3:8])
    sid = struct.pack("!II", 0x0BADF00D, 7)
    cases = [
        ("capacity info, short form", capacity, [struct.pack("!H", 0x0204) + sid]),
        ("capacity info, cookie form", capacity, [struct.pack("!H", 0x0204) + sid + bytes(8)]),
        ("capacity downstream, guessed token", capacity,
         [struct.pack("!H", 0x0201) + sid + bytes(20) + struct.pack("!IHII", 1472, 1000, 30000, 1000)]),
        ("capacity result page, guessed key", capacity,
         [struct.pack("!H", 0x0209) + sid + bytes(20) + bytes(8) + b"\0"]),
        ("voip downstream", voip_down,
         [struct.pack("!H", 0x1001) + sid + struct.pack("!IIIH", 1468, 60, 1000, 0)]),
        ("voip downstream, cookie form", voip_down,
         [struct.pack("!H", 0x1001) + sid + struct.pack("!IIIH", 1468, 60, 1000, 0) + bytes(8)]),
        # A session started from the forged address, then its pages asked for.
        ("voip upstream pages", voip_up,
         [struct.pack("!H", 1) + sid + struct.pack("!IIII", 0, 300000, 600, 1468),
          struct.pack("!H", 4) + sid + struct.pack("!I", 0),
          struct.pack("!H", 4) + sid + struct.pack("!I", 0) + bytes(8)]),
        ("latency echo", latency, [b"OLQ\x01" + struct.pack("!IQ", 1, 0)]),
    ]
    sip_cases = [
        ("sip, two bytes", sip, [b"\r\n"]),
        ("sip, short request", sip, [b"REGISTER sip:x SIP/2.0\r\nVia: SIP/2.0/UDP a\r\n\r\n"]),
        ("sip, whole requests", sip, [
            (b"%s sip:test@x SIP/2.0\r\nv: SIP/2.0/UDP 10.9.9.9:5060;branch=z9hG4bK%d;rport\r\n"
             b"f: <sip:test@x>;tag=1\r\nt: <sip:test@x>\r\ni: c%d@x\r\nCSeq: 1 %s\r\n"
             b"m: <sip:test@10.9.9.9:5060>\r\nl: 0\r\n\r\n") % (m, i, i, m)
            for i, m in enumerate([b"REGISTER", b"INVITE", b"OPTIONS", b"BYE"])]),
    ]

    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.bind((victim, VICTIM_PORT))
    listener.settimeout(0.05)
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)

    failed = False
    for name, port, requests in cases + sip_cases:
        sent = got = largest = 0
        smallest_request = min(len(r) for r in requests)
        for _ in range(REPEAT):
            for r in requests:
                raw.sendto(forged(victim, server, port, r), (server, 0))
                sent += len(r)
        quiet_until = time.monotonic() + QUIET_S
        give_up = time.monotonic() + 10
        while time.monotonic() < quiet_until and time.monotonic() < give_up:
            try:
                data = listener.recv(65535)
            except socket.timeout:
                continue
            got += len(data)
            largest = max(largest, len(data))
            quiet_until = time.monotonic() + QUIET_S
        bad = got > sent or largest > max(len(r) for r in requests)
        print("%s%s sent=%d got=%d largest=%d smallest_request=%d" % (
            "FAIL: " if bad else "", name, sent, got, largest, smallest_request), flush=True)
        failed |= bad
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
