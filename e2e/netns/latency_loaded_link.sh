#!/bin/bash
# Round trips under load over a 50 Mbit/s line whose queue sits in a router
# namespace between client and server, all made here: a token bucket on the
# router's egress towards the client holding QUEUE_MS of data. TCP here keeps
# a queue short by itself, so a UDP flow above the line's rate (iperf3 -u,
# from the server's side) fills the queue; it starts with the speed engine's
# download, whose round trips under load then grow by about the queue's delay
# when the queue is deep and stay near the idle ones when it is shallow.
#
#   latency_loaded_link.sh BUILD_DIR QUEUE_MS [SECONDS] [irtt]
#
# With "irtt" as fourth argument irtt measures the same line beside the
# engine, idle and under the same flood, and its medians are printed too (the
# benchmark compares them). The verdict here is the engine's alone:
#   QUEUE_MS >= 50: loaded median - idle median within 60..140 % of QUEUE_MS
#   QUEUE_MS <  50: loaded median - idle median below QUEUE_MS + 10 ms
#
# Prints one line "queue=... agent_idle=... agent_loaded=... agent_p90=...
# [irtt_idle=... irtt_loaded=...]" (milliseconds) and the verdict.
# Exit 0 pass, 1 fail (also when a tool or package of the lab is missing),
# 77 skipped (this machine refuses to make network namespaces).
set -u

BUILD=${1:?usage: $0 BUILD_DIR QUEUE_MS [SECONDS] [irtt]}
QUEUE_MS=${2:?usage: $0 BUILD_DIR QUEUE_MS [SECONDS] [irtt]}
SECONDS_PER_RUN=${3:-4}
WITH_IRTT=${4:-}
RATE=50
# The flood runs at twice the line's rate, so a deep queue fills within a
# fifth of a second whatever the TCP download beside it does.
FLOOD_MBIT=100
SERVER_BIN=$BUILD/testserver/ombrel-testserver
CLI_BIN=$BUILD/src/engine/speed/ombrel-speedtest

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }
for bin in "$SERVER_BIN" "$CLI_BIN"; do
  [ -x "$bin" ] || fail "$bin is not built"
done
command -v iperf3 >/dev/null || fail "iperf3 is missing (package iperf3, scripts/install-deps.sh)"
if [ -n "$WITH_IRTT" ]; then
  command -v irtt >/dev/null || fail "irtt is missing (package irtt, scripts/install-deps.sh)"
  command -v python3 >/dev/null || fail "python3 is missing (package python3)"
fi

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  shaped_link_down
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

shaped_link_up ombl "$RATE" 0 "$WORK" router "$QUEUE_MS"
case $? in
  0) ;;
  77) skip "this machine cannot make network namespaces: $SHAPED_LINK_ERROR" ;;
  *) fail "the line cannot be made: $SHAPED_LINK_ERROR" ;;
esac

ip netns exec "$NS_SERVER" "$SERVER_BIN" --addr "$SERVER_IP" --http-port 8080 --download-port 8081 \
  --upload-port 8082 --data-dir "$WORK/data" --xfer 100000000000 >"$WORK/server.log" 2>&1 &
PIDS+=($!)
ip netns exec "$NS_CLIENT" iperf3 -s -B "$CLIENT_IP" -p 5201 >"$WORK/iperf-server.log" 2>&1 &
PIDS+=($!)
if [ -n "$WITH_IRTT" ]; then
  ip netns exec "$NS_SERVER" irtt server -b "$SERVER_IP:2112" >"$WORK/irtt-server.log" 2>&1 &
  PIDS+=($!)
fi
for _ in $(seq 100); do
  ip netns exec "$NS_CLIENT" bash -c "exec 3<>/dev/tcp/$SERVER_IP/8080" 2>/dev/null && break
  sleep 0.1
done

# irtt's median round trip in ms over DURATION (irtt's own units), probing
# every 100 ms as the engine does; its JSON gives nanoseconds.
irtt_median() {
  local duration=$1 out=$2
  timeout $((SECONDS_PER_RUN * 3 + 20)) ip netns exec "$NS_CLIENT" irtt client -q -i 100ms \
    -d "$duration" -o "$out" "$SERVER_IP:2112" >/dev/null 2>&1
  python3 -c 'import json,sys; print("%.3f" % (json.load(open(sys.argv[1]))["stats"]["rtt"]["median"] / 1e6))' \
    "$out" 2>/dev/null || echo none
}

# The engine's download, with its log on the way to tell when the transfer
# starts: the idle round trips come before it.
LENGTH_MS=$((SECONDS_PER_RUN * 1000))
timeout $((SECONDS_PER_RUN * 3 + 30)) ip netns exec "$NS_CLIENT" "$CLI_BIN" --server "$SERVER_IP:8080" \
  --length "$LENGTH_MS" --buffer 4194304 --echo >"$WORK/agent.log" 2>&1 &
AGENT_PID=$!
PIDS+=($AGENT_PID)
if [ -n "$WITH_IRTT" ]; then
  # Beside the engine's idle round trips, and done before the flood starts
  # with the engine's transfer a second from now.
  irtt_median 800ms "$WORK/irtt-idle.json" >"$WORK/irtt-idle.txt" &
  IRTT_IDLE_PID=$!
  PIDS+=($IRTT_IDLE_PID)
fi
for _ in $(seq 300); do
  grep -q '^Starting TCP speed test' "$WORK/agent.log" && break
  kill -0 "$AGENT_PID" 2>/dev/null || break
  sleep 0.02
done
grep -q '^Starting TCP speed test' "$WORK/agent.log" || fail "the download did not start: $(tail -5 "$WORK/agent.log")"
# A second longer than the transfer, so its end is under load too.
timeout $((SECONDS_PER_RUN + 20)) ip netns exec "$NS_SERVER" iperf3 -c "$CLIENT_IP" -p 5201 -u \
  -b "${FLOOD_MBIT}M" -l 1400 -t "$((SECONDS_PER_RUN + 1))" >"$WORK/iperf-client.log" 2>&1 &
PIDS+=($!)
irtt_idle=
irtt_loaded=
if [ -n "$WITH_IRTT" ]; then
  irtt_loaded=$(irtt_median "${LENGTH_MS}ms" "$WORK/irtt-loaded.json")
  wait "$IRTT_IDLE_PID" 2>/dev/null
  irtt_idle=$(cat "$WORK/irtt-idle.txt")
fi
wait "$AGENT_PID"
line=$(grep '^state=' "$WORK/agent.log" | tail -1)
value() { sed -n "s/.* $1=\([-0-9.]*\).*/\1/p" <<<" $line"; }
idle=$(value idrtt)
loaded=$(value ldrtt)
p90=$(value ldrtt90)
[ -n "$loaded" ] || fail "no round trips under load: ${line:-no result} $(grep -i latency "$WORK/agent.log" | head -5)"

summary="queue=${QUEUE_MS} agent_idle=$idle agent_loaded=$loaded agent_p90=$p90"
[ -n "$WITH_IRTT" ] && summary+=" irtt_idle=$irtt_idle irtt_loaded=$irtt_loaded"
echo "$summary"
echo "  $line"
verdict=$(awk -v q="$QUEUE_MS" -v i="$idle" -v l="$loaded" 'BEGIN {
  d = l - i
  if (q >= 50) ok = d >= 0.6 * q && d <= 1.4 * q
  else ok = d < q + 10
  print ok ? "ok" : "FAIL"
}')
echo "increase under load $(awk -v i="$idle" -v l="$loaded" 'BEGIN { printf "%.1f", l - i }') ms with a $QUEUE_MS ms queue: $verdict"
if [ "$verdict" != ok ]; then
  echo "--- engine ---"
  grep -E 'Round trips|Latency|idle' "$WORK/agent.log" | head -10
  echo "--- iperf3 ---"
  tail -5 "$WORK/iperf-client.log"
  exit 1
fi
exit 0
