#!/bin/bash
# The speed engine against iperf3 on the same link in the same run: plain
# loopback with 1 and 4 sessions, then a token-bucket veth link with a delay
# between two network namespaces made here (skipped where they cannot be
# made). Prints
# each figure, their ratio and the CPU time per gigabyte moved. Figures only:
# never fails on timing.
#
#   bench/speed_bench.sh BUILD_DIR [SECONDS] [RATE_MBIT] [RTT_MS]
set -u

BUILD=${1:?usage: $0 BUILD_DIR [SECONDS] [RATE_MBIT] [RTT_MS]}
SECS=${2:-5}
RATE=${3:-100}
RTT=${4:-20}
SERVER_BIN=$BUILD/testserver/ombrel-testserver
CLI_BIN=$BUILD/src/engine/speed/ombrel-speedtest
for bin in "$SERVER_BIN" "$CLI_BIN"; do
  [ -x "$bin" ] || { echo "$bin is not built"; exit 2; }
done
command -v iperf3 >/dev/null || { echo "iperf3 is not installed"; exit 2; }

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  declare -F shaped_link_down >/dev/null && shaped_link_down
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# CPU seconds (user + system) a process has used so far.
cpu_of() {
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f", ($14 + $15) / hz }' "/proc/$1/stat" 2>/dev/null || echo 0
}

# run_pair LABEL NS_PREFIX SERVER_IP DIRECTION SESSIONS EXTRA_CLI_ARGS...
#   Prints one line: the agent's figure, iperf3's, the ratio and CPU per GB.
#   NS_PREFIX is "" on loopback or "ip netns exec NS" for the client side.
run_pair() {
  local label=$1 client_exec=$2 server_ip=$3 http_port=$4 iperf_port=$5 direction=$6 sessions=$7
  shift 7
  # Throughput and CPU beside iperf3, which sends nothing else: no round
  # trips under load (bench/latency_bench.sh measures those).
  local args=(--server "$server_ip:$http_port" --length $((SECS * 1000)) --sessions "$sessions"
    --no-latency "$@")
  [ "$direction" = upload ] && args+=(--upload)
  local server_cpu_before agent_line server_cpu_after
  server_cpu_before=$(cpu_of "$SERVER_PID")
  agent_line=$($client_exec "$CLI_BIN" "${args[@]}")
  server_cpu_after=$(cpu_of "$SERVER_PID")
  local iperf_args=(-c "$server_ip" -p "$iperf_port" -t "$SECS" -P "$sessions" -J)
  [ "$direction" = download ] && iperf_args+=(-R)
  local iperf_json
  iperf_json=$($client_exec iperf3 "${iperf_args[@]}" 2>/dev/null)
  python3 - "$label" "$agent_line" "$server_cpu_before" "$server_cpu_after" "$iperf_json" "$SECS" <<'PY'
import json, sys
label, agent_line, s0, s1, iperf_json, secs = sys.argv[1:7]
kv = dict(p.split('=', 1) for p in agent_line.split() if '=' in p)
agent_kbps = int(kv.get('bw', 0))
agent_bytes = int(kv.get('bytes', 0))
agent_cpu = float(kv.get('cpu_s', 0)) + float(s1) - float(s0)
try:
    j = json.loads(iperf_json)
    end = j['end']
    received = end['sum_received']
    iperf_kbps = received['bits_per_second'] / 1000
    iperf_bytes = received['bytes']
    util = end['cpu_utilization_percent']
    iperf_cpu = (util['host_total'] + util['remote_total']) / 100 * received['seconds']
except Exception as e:  # iperf3 failed: show what we have
    iperf_kbps, iperf_bytes, iperf_cpu = 0, 0, 0
gb = lambda b: b / 1e9 if b else float('nan')
ratio = agent_kbps / iperf_kbps if iperf_kbps else float('nan')
print(f"{label:34s} agent {agent_kbps/1000:9.1f} Mbit/s  iperf3 {iperf_kbps/1000:9.1f} Mbit/s  "
      f"ratio {ratio:5.3f}  CPU/GB agent {agent_cpu/gb(agent_bytes):6.2f} s  "
      f"iperf3 {iperf_cpu/gb(iperf_bytes):6.2f} s")
PY
}

# ---------------------------------------------------------------------------
# Loopback

HTTP_PORT=$(free_port)
IPERF_PORT=$(free_port)
"$SERVER_BIN" --addr 127.0.0.1 --http-port "$HTTP_PORT" --download-port "$(free_port)" \
  --upload-port "$(free_port)" --capacity-port "$(free_port)" --data-dir "$WORK/data" --xfer 1000000000000 >"$WORK/server.log" 2>&1 &
SERVER_PID=$!
PIDS+=("$SERVER_PID")
iperf3 -s -p "$IPERF_PORT" -B 127.0.0.1 >/dev/null 2>&1 &
PIDS+=($!)
sleep 1

echo "Speed test vs iperf3, $SECS s per run (CPU: client and server together)"
for sessions in 1 4; do
  for direction in download upload; do
    run_pair "loopback $direction, $sessions session(s)" "" 127.0.0.1 "$HTTP_PORT" "$IPERF_PORT" \
      "$direction" "$sessions" --buffer 4194304
  done
done

# ---------------------------------------------------------------------------
# Shaped veth link

source "$(dirname "${BASH_SOURCE[0]}")/../e2e/netns/lib.sh"
if shaped_link_up ombrel-b "$RATE" "$RTT" "$WORK"; then
  ip netns exec "$NS_SERVER" "$SERVER_BIN" --addr "$SERVER_IP" --http-port 8080 --download-port 8081 \
    --upload-port 8082 --data-dir "$WORK/data2" --xfer 1000000000000 >"$WORK/server2.log" 2>&1 &
  SERVER_PID=$!
  PIDS+=("$SERVER_PID")
  ip netns exec "$NS_SERVER" iperf3 -s -p 5201 -B "$SERVER_IP" >/dev/null 2>&1 &
  PIDS+=($!)
  sleep 1
  echo "Token-bucket veth link of $RATE Mbit/s, round trip +$LINK_DELAY_MS ms"
  for direction in download upload; do
    run_pair "veth $direction, 1 session" "ip netns exec $NS_CLIENT" "$SERVER_IP" 8080 5201 \
      "$direction" 1 --buffer 4194304
  done
else
  echo "Shaped link skipped: $SHAPED_LINK_ERROR"
fi
