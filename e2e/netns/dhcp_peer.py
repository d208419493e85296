#!/usr/bin/env python3
"""Peers of the DHCP lab, each run inside a namespace the lab made.

  dhcp_peer.py sniff IFACE SECONDS OUT
      Watches IFACE at layer 2 for the first DHCPOFFER sent to the client
      port and writes its option codes, joined by "+", to OUT: what the server
      really sent, read without the engine's parser.
  dhcp_peer.py hostile IFACE VALID
      Answers each DISCOVER on IFACE with a foreign transaction id, a packet
      shorter than the fixed header and an option that runs past the end;
      with VALID=1 a well-formed offer follows a second later.
"""
import socket
import struct
import sys
import time

COOKIE = bytes([99, 130, 83, 99])


def option_codes(options):
    codes = []
    i = 0
    while i < len(options):
        code = options[i]
        if code == 0:
            i += 1
            continue
        if code == 255 or i + 1 >= len(options):
            break
        codes.append(code)
        i += 2 + options[i + 1]
    return codes


def sniff(iface, seconds, out):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(0x0800))
    s.bind((iface, 0))
    s.settimeout(0.5)
    # The lab waits for this line before it starts the client.
    print("sniffing", flush=True)
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            frame = s.recv(2048)
        except socket.timeout:
            continue
        ip = frame[14:]
        if len(ip) < 20 or ip[9] != 17:
            continue
        ihl = (ip[0] & 0x0F) * 4
        udp = ip[ihl:]
        if len(udp) < 8 or struct.unpack("!H", udp[2:4])[0] != 68:
            continue
        dhcp = udp[8:]
        if len(dhcp) < 240 or dhcp[236:240] != COOKIE:
            continue
        options = dhcp[240:]
        codes = option_codes(options)
        # Only the offer: its message type is 2.
        at = 0
        kind = None
        while at + 2 < len(options) and options[at] != 255:
            if options[at] == 0:
                at += 1
                continue
            if options[at] == 53:
                kind = options[at + 2]
                break
            at += 2 + options[at + 1]
        if kind != 2:
            continue
        with open(out, "w") as f:
            f.write("+".join(str(c) for c in codes))
        return 0
    return 1


def answer(discover, xid, options):
    a = bytearray(240)
    a[0] = 2
    a[1] = 1
    a[2] = 6
    a[4:8] = xid
    a[10] = 0x80
    a[16:20] = bytes([10, 66, 0, 99])
    a[28:44] = discover[28:44]
    a[236:240] = COOKIE
    return bytes(a) + bytes(options)


def hostile(iface, valid):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, iface.encode())
    s.bind(("", 67))
    print("listening", flush=True)
    while True:
        discover, _ = s.recvfrom(2048)
        if len(discover) < 240:
            continue
        xid = discover[4:8]
        foreign = bytes([xid[0] ^ 0xFF]) + xid[1:]
        offer = [53, 1, 2, 54, 4, 10, 66, 0, 1, 1, 4, 255, 255, 255, 0, 51, 4, 0, 0, 14, 16, 255]
        to = ("255.255.255.255", 68)
        s.sendto(answer(discover, foreign, offer), to)
        s.sendto(answer(discover, xid, offer)[:200], to)
        s.sendto(answer(discover, xid, [53, 1, 2, 3, 40, 10, 66]), to)
        s.sendto(answer(discover, xid, [53, 1, 2])[:241], to)
        if valid:
            time.sleep(1)
            s.sendto(answer(discover, xid, offer), to)


def main():
    if len(sys.argv) >= 5 and sys.argv[1] == "sniff":
        return sniff(sys.argv[2], float(sys.argv[3]), sys.argv[4])
    if len(sys.argv) >= 4 and sys.argv[1] == "hostile":
        return hostile(sys.argv[2], sys.argv[3] == "1")
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
