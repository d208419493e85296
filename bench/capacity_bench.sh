#!/bin/bash
# The capacity engine beside iperf3 -u, in the same run. Prints figures and
# never fails on them.
#
# 1. Found capacity: for each link rate, a client and a server namespace
#    joined through a router namespace whose token bucket towards each
#    receiver drops what exceeds the rate (made here; skipped where namespaces
#    cannot be made). Per direction: the capacity the engine's command-line
#    driver finds, the link's UDP payload rate for the packet size in use, the
#    rate iperf3 -u receives when it offers 20 % more than the link carries,
#    and the ratios.
# 2. Send pacing, on loopback: an upstream test held at a fixed packet rate
#    (its maximum rate, reached by the first stream) records how late each
#    packet of its final stream left against its schedule: p50, p99, worst.
# 3. CPU, on loopback at the same fixed rates: user + system seconds of the
#    whole test process (its 2 s pre-test and 4 s final stream) beside iperf3
#    -u sending (or, with -R, receiving) the same datagrams for 6 s.
#
#   bench/capacity_bench.sh BUILD_DIR [RATES_MBIT] [PACKET_RATES] [CONFIRMATIONS]
#
# Defaults: RATES_MBIT "20 50 100", PACKET_RATES "1000 10000", CONFIRMATIONS 2; an
# empty list skips its part.
# OMBREL_NETNS_PREFIX names the namespaces (capb by default).
set -u

BUILD=${1:?usage: $0 BUILD_DIR [RATES_MBIT] [PACKET_RATES] [CONFIRMATIONS]}
RATES=${2-20 50 100}
PACKET_RATES=${3-1000 10000}
CONFIRMATIONS=${4:-2}
SIZE=1000
PREFIX=${OMBREL_NETNS_PREFIX:-capb}
SERVER_BIN=$BUILD/testserver/ombrel-testserver
CLI_BIN=$BUILD/src/engine/capacity/ombrel-capacitytest
for bin in "$SERVER_BIN" "$CLI_BIN"; do
  [ -x "$bin" ] || { echo "$bin is not built"; exit 2; }
done
command -v iperf3 >/dev/null || { echo "iperf3 is not installed"; exit 2; }

source "$(dirname "${BASH_SOURCE[0]}")/../e2e/netns/lib.sh"

WORK=$(mktemp -d)
PIDS=()
stop_pids() {
  local pid
  for pid in "${PIDS[@]}"; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  PIDS=()
}
cleanup() {
  stop_pids
  shaped_link_down
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

SERVER_LIMITS=(--capacity-maxbw 125000000 --capacity-maxpps 200000 --capacity-maxxfer 1000000000)

# start_servers EXEC ADDR: the test server and an iperf3 server on ADDR.
start_servers() {
  local exec=$1 addr=$2
  $exec "$SERVER_BIN" --addr "$addr" --http-port "$HTTP_PORT" --download-port $((HTTP_PORT + 1)) \
    --upload-port $((HTTP_PORT + 2)) --capacity-port $((HTTP_PORT + 3)) "${SERVER_LIMITS[@]}" \
    --data-dir "$WORK/data-$HTTP_PORT" >"$WORK/server-$HTTP_PORT.log" 2>&1 &
  PIDS+=($!)
  $exec iperf3 -s -B "$addr" -p "$IPERF_PORT" >/dev/null 2>&1 &
  PIDS+=($!)
  local _
  for _ in $(seq 100); do
    $exec bash -c "exec 3<>/dev/tcp/$addr/$HTTP_PORT" 2>/dev/null && break
    sleep 0.1
  done
  sleep 0.3
}

# kv KEY LINE: the value of KEY=... in LINE.
kv() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2" | head -1; }

# iperf_json EXEC ADDR KBPS SECONDS DIRECTION: iperf3 -u's JSON.
iperf_json() {
  local flags=(-c "$2" -p "$IPERF_PORT" -u -b "${3}k" -l "$SIZE" -t "$4" -J)
  [ "$5" = downstream ] && flags+=(-R)
  timeout $(($4 + 30)) $1 iperf3 "${flags[@]}" 2>/dev/null
}

# Received Kbps and lost percent from iperf3 -u's JSON.
iperf_received() {
  python3 -c '
import json, sys
try:
    e = json.load(sys.stdin)["end"]
    r = e["sum_received"]
    print("%d %.2f" % (r["bits_per_second"] / 1000, e["sum"]["lost_percent"]))
except Exception:
    print("0 100")'
}

echo "capacity_bench: packet size $SIZE bytes, $CONFIRMATIONS pre-test rounds; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"

# --- 1. Found capacity against the link and iperf3 -u ---
if [ -n "$RATES" ]; then
  echo
  echo "1. found capacity (router bucket, no delay; payload = rate x $SIZE / ($SIZE + 42))"
  printf '%-6s %-10s %10s %10s %10s %9s %9s %8s %8s\n' link direction found_kbps payload iperf3 \
    found/pay found/ip3 "ip3 loss" wall_s
fi
for rate in $RATES; do
  shaped_link_up "$PREFIX" "$rate" 0 "$WORK" router
  case $? in
    0) ;;
    77) echo "skipped: this machine cannot make network namespaces: $SHAPED_LINK_ERROR"; break ;;
    *) echo "the shaped link cannot be made: $SHAPED_LINK_ERROR"; shaped_link_down; break ;;
  esac
  HTTP_PORT=8080 IPERF_PORT=5201
  start_servers "ip netns exec $NS_SERVER" "$SERVER_IP"
  payload=$(awk -v r="$rate" -v s="$SIZE" 'BEGIN { printf "%d", r * 1000 * s / (s + 42) }')
  for direction in downstream upstream; do
    args=(--server "$SERVER_IP:8080" --size "$SIZE" --initial-kbps $((rate * 1000 / 2))
      --confirmations "$CONFIRMATIONS")
    [ "$direction" = upstream ] && args+=(--upstream)
    line=$(timeout 900 ip netns exec "$NS_CLIENT" "$CLI_BIN" "${args[@]}" | head -1)
    found=$(kv kbps "$line")
    wall=$(kv wall_ms "$line")
    read -r ip3 ip3loss < <(iperf_json "ip netns exec $NS_CLIENT" "$SERVER_IP" $((payload * 12 / 10)) 4 "$direction" |
      iperf_received)
    awk -v l="$rate" -v d="$direction" -v f="${found:-0}" -v p="$payload" -v i="$ip3" -v il="$ip3loss" \
      -v w="${wall:-0}" 'BEGIN {
        printf "%-6s %-10s %10d %10d %10d %8.3f %9.3f %7.1f%% %8.1f\n", l, d, f, p, i, f / p,
          (i > 0 ? f / i : 0), il, w / 1000 }'
  done
  stop_pids
  shaped_link_down
done

# --- 2 and 3. Pacing and CPU on loopback ---
[ -n "$PACKET_RATES" ] || exit 0
HTTP_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
IPERF_PORT=$((HTTP_PORT + 4))
start_servers "" 127.0.0.1
echo
echo "2. send pacing of the final upstream stream, loopback (lag = actual - scheduled send time)"
printf '%-8s %8s %8s %8s %8s\n' pkts/s packets p50_us p99_us max_us
for pps in $PACKET_RATES; do
  kbytes=$((pps * SIZE / 1000))
  line=$("$CLI_BIN" --server "127.0.0.1:$HTTP_PORT" --upstream --size "$SIZE" --max-kbytes "$kbytes" \
    --initial-kbps $((kbytes * 8)) --confirmations 1 --send-lags | sed -n 2p)
  printf '%-8s %8s %8s %8s %8s\n' "$pps" "$(kv send_lags "$line")" "$(kv p50_us "$line")" \
    "$(kv p99_us "$line")" "$(kv max_us "$line")"
done

echo
echo "3. CPU seconds of the client process, loopback: the test (2 s + 4 s of streams) vs iperf3 -u for 6 s"
printf '%-8s %-10s %8s %8s %7s\n' pkts/s direction test_s iperf3_s ratio
for pps in $PACKET_RATES; do
  kbytes=$((pps * SIZE / 1000))
  for direction in upstream downstream; do
    args=(--server "127.0.0.1:$HTTP_PORT" --size "$SIZE" --max-kbytes "$kbytes"
      --initial-kbps $((kbytes * 8)) --confirmations 1)
    [ "$direction" = upstream ] && args+=(--upstream)
    test_cpu=$( { TIMEFORMAT='%U %S'; time "$CLI_BIN" "${args[@]}" >/dev/null 2>&1; } 2>&1 |
      awk '{ printf "%.3f", $1 + $2 }')
    flags=(-c 127.0.0.1 -p "$IPERF_PORT" -u -b "$((kbytes * 8))k" -l "$SIZE" -t 6)
    [ "$direction" = downstream ] && flags+=(-R)
    iperf_cpu=$( { TIMEFORMAT='%U %S'; time iperf3 "${flags[@]}" >/dev/null 2>&1; } 2>&1 |
      awk '{ printf "%.3f", $1 + $2 }')
    awk -v p="$pps" -v d="$direction" -v a="$test_cpu" -v b="$iperf_cpu" \
      'BEGIN { printf "%-8s %-10s %8.3f %8.3f %7.2f\n", p, d, a, b, (b > 0 ? a / b : 0) }'
  done
done
echo
echo "goals: found within 3 % of the payload rate; pacing p99 under 200 us; test CPU at most iperf3's"
