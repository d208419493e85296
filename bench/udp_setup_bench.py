#!/usr/bin/env python3
"""Setup time of the VoIP and capacity downstream streams through the return cookie.

  bench/udp_setup_bench.py BUILD_DIR [runs]

Starts the reference test server on loopback and, `runs` times each, times
from a client's first datagram to the first packet of its downstream stream:
VoIP (request, cookie, request with the cookie, confirmation, first packet)
and capacity (information request, cookie, request with the cookie, limits
and token, stream request, first packet). Beside each, in the same run, the
same setup as a client without the cookie round trip would see it (VoIP:
less one round trip of the server's latency echo, measured just after;
capacity: timed from the request that already carries the cookie).
Figures only: the medians, the 99th percentiles and the ratio; the goal is at
most one extra round trip.
"""
import os
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def ask(sock, port, data, want):
    sock.sendto(data, ("127.0.0.1", port))
    while True:
        d = sock.recv(4096)
        if struct.unpack("!H", d[:2])[0] in want:
            return d


def voip_setup(port, n, with_cookie):
    sid = struct.pack("!II", 0x5E70, n)
    start = struct.pack("!H", 0x1001) + sid + struct.pack("!IIIH", 160, 1, 50, 0)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(2)
    t0 = time.perf_counter()
    d = ask(s, port, start + bytes(8), {0x1002, 0x1003})
    if d[:2] == b"\x10\x03":
        ask(s, port, start + d[10:18], {0x1002})
    elif with_cookie:
        raise SystemExit("the server sent no cookie")
    while struct.unpack("!H", s.recv(4096)[:2])[0] != 3:
        pass
    took = time.perf_counter() - t0
    s.close()
    return took


def one_round_trip(port, request, want):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(2)
    t0 = time.perf_counter()
    ask(s, port, request, want)
    took = time.perf_counter() - t0
    s.close()
    return took


def capacity_setup(port, n, count_cookie):
    """Information (through the cookie), then the stream's first packet. With
    count_cookie false the clock starts at the request that already carries
    the cookie, as a client without the cookie round trip would see it."""
    sid = struct.pack("!II", 0xCA9A if count_cookie else 0xCA9B, n)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(2)
    t0 = time.perf_counter()
    d = ask(s, port, struct.pack("!H", 0x0204) + sid + bytes(8), {0x0205, 0x020B})
    if d[:2] == b"\x02\x0b":
        if not count_cookie:
            t0 = time.perf_counter()
        d = ask(s, port, struct.pack("!H", 0x0204) + sid + d[10:18], {0x0205})
    token = d[10:30]
    begin = struct.pack("!H", 0x0201) + sid + token + struct.pack("!IHII", 100, 50, 10, 50)
    ask(s, port, begin, {0x0202})
    took = time.perf_counter() - t0
    s.close()
    return took


def report(name, cookie, plain):
    def ms(v):
        return v * 1000
    c50, p50 = statistics.median(cookie), statistics.median(plain)
    c99 = sorted(cookie)[int(len(cookie) * 0.99) - 1]
    p99 = sorted(plain)[int(len(plain) * 0.99) - 1]
    print("%-9s with cookie p50 %.3f ms p99 %.3f ms | one round trip fewer p50 %.3f ms p99 %.3f ms"
          " | ratio p50 %.2f" % (name, ms(c50), ms(c99), ms(p50), ms(p99), c50 / p50))


def main():
    build = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    binary = os.path.join(build, "testserver", "ombrel-testserver")
    ports = {k: free_udp_port() for k in ("capacity", "up", "down", "latency")}
    with tempfile.TemporaryDirectory() as work:
        server = subprocess.Popen(
            [binary, "--addr", "127.0.0.1", "--http-port", "0", "--download-port", "0",
             "--upload-port", "0", "--data-dir", work, "--capacity-port", str(ports["capacity"]),
             "--voip-port", str(ports["up"]), "--voip-uploadport", str(ports["down"]),
             "--latency-port", str(ports["latency"])],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(1)
            voip_cookie, voip_plain, cap_cookie, cap_plain = [], [], [], []
            for n in range(runs):
                voip_cookie.append(voip_setup(ports["down"], n, True))
                # Without the cookie: one round trip (the latency echo of
                # the same server, which keeps no state) less than the setup.
                rt = one_round_trip(ports["latency"], b"OLQ\x01" + struct.pack("!IQ", n, 0),
                                    {0x4F4C})
                voip_plain.append(max(voip_cookie[-1] - rt, 1e-9))
                cap_cookie.append(capacity_setup(ports["capacity"], n, True))
                cap_plain.append(capacity_setup(ports["capacity"], n, False))
                # Streams of this run end before the address's share runs out.
                time.sleep(0.25)
            report("voip", voip_cookie, voip_plain)
            report("capacity", cap_cookie, cap_plain)
        finally:
            server.terminate()
            server.wait()


if __name__ == "__main__":
    main()
