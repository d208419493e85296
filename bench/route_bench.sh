#!/usr/bin/env bash
# The route test on the lab chain (e2e/netns/route_chain.sh: client - r1 - r2
# - r3 - server, DELAY_MS each way in r2) beside `traceroute -I` and
# `mtr -r -c 5` in the same run. Prints, per case, the wall time of each tool
# to a complete hop list, whether the hop lists are identical, and the
# route test's per-hop round-trip error (average and least) against the
# configured delays. Goals: identical hop lists, least round trip within 1 ms,
# wall time no slower than mtr's report mode. Figures only; never fails on them.
#
#   bench/route_bench.sh BINARY_DIR [DELAY_MS]
set -u
binary_dir=${1:?usage: $0 BINARY_DIR [DELAY_MS]}
delay=${2:-10}
out=$("$(dirname "${BASH_SOURCE[0]}")/../e2e/netns/route_chain.sh" "$binary_dir" "$delay")
status=$?
[ $status -eq 0 ] || { echo "$out"; exit $status; }
python3 - "$delay" <<PY
import sys
delay = int(sys.argv[1])
want = [0, 0, 2 * delay, 2 * delay]
lines = """$out""".splitlines()
walls = {}
for l in lines:
    if l.startswith("wall "):
        f = dict(kv.split("=", 1) for kv in l.split()[1:])
        walls[f["case"]] = f
for l in lines:
    if not l.startswith("case=") or " mtr=" not in l:
        continue
    f = dict(kv.split("=", 1) for kv in l.split())
    same = f["ombrel"] == f["traceroute"] == f["mtr"]
    def err(values):
        return max(abs(float(v) - w) for v, w in zip(values.split(","), want) if float(v) >= 0)
    w = walls.get(f["case"], {})
    ratio = float(w.get("ombrel_ms", 0)) / max(float(w.get("mtr_ms", 1)), 1)
    print(f"{f['case']:13s} hops identical={same} avg_rtt_err_ms={err(f['rtt']):.1f} "
          f"min_rtt_err_ms={err(f['min']):.1f} mtr_best_err_ms={err(f['mtrbest']):.1f} "
          f"wall_ms ombrel={w.get('ombrel_ms')} traceroute={w.get('traceroute_ms')} "
          f"mtr={w.get('mtr_ms')} ombrel/mtr={ratio:.2f}")
PY
