#!/bin/bash
# The efficiency test end to end over a rate-limited link between network
# namespaces that this script creates: the reference test server in one, the
# agent and a page that asks it for the test in another, a router namespace
# between them that holds every packet for half the round trip, and a token
# bucket on the server's egress. The achieved rate ("bw") must lie within
# 10 % of what iperf3 downloads over the same link in the same run (the
# nominal payload rate should iperf3 fail to measure).
#
#   efficiency_shaped_link.sh BUILD_DIR [RATE_MBIT] [SECONDS] [RTT_MS]
#
# Exit 0 pass, 1 fail (also when a tool or package of the lab is missing),
# 77 skipped (this machine refuses to make network namespaces).
set -u

BUILD=${1:?usage: $0 BUILD_DIR [RATE_MBIT] [SECONDS] [RTT_MS]}
RATE=${2:-100}
SECONDS_PER_RUN=${3:-8}
RTT=${4:-20}
SERVER_BIN=$BUILD/testserver/ombrel-testserver
AGENT_BIN=$BUILD/src/shell/ombrel
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PAGE=$HERE/efficiency_page.mjs
AGENT_PORT=32658
# As for the speed test: the payload share of a token bucket's rate, the
# reference only where iperf3 fails to measure.
PAYLOAD_SHARE=0.956
TOLERANCE=0.10

source "$HERE/lib.sh"

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }
for bin in "$SERVER_BIN" "$AGENT_BIN"; do
  [ -x "$bin" ] || fail "$bin is not built"
done
command -v iperf3 >/dev/null || fail "iperf3 is missing (package iperf3, scripts/install-deps.sh)"
command -v node >/dev/null || fail "node is missing (package nodejs, scripts/install-deps.sh)"
[ -d "$HERE/../node_modules/ws" ] || fail "the e2e packages are missing: run npm ci in e2e/"

WORK=$(mktemp -d)
SERVER_PID=
IPERF_PID=
AGENT_PID=
cleanup() {
  local pid
  for pid in $AGENT_PID $SERVER_PID $IPERF_PID; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  shaped_link_down
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

shaped_link_up eff "$RATE" "$RTT" "$WORK"
case $? in
  0) ;;
  77) skip "this machine cannot make network namespaces: $SHAPED_LINK_ERROR" ;;
  *) fail "the shaped link cannot be made: $SHAPED_LINK_ERROR" ;;
esac
# The rate is judged for a link with this round trip; without the delay the
# test would pass on a different link than it claims.
[ "$LINK_DELAY_MS" = "$RTT" ] || fail "the $RTT ms round trip cannot be made: $SHAPED_LINK_NOTE"

# waits until something in namespace $1 accepts on $2 port $3
wait_for_port() {
  local _
  for _ in $(seq 100); do
    ip netns exec "$1" bash -c "exec 3<>/dev/tcp/$2/$3" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

ip netns exec "$NS_SERVER" "$SERVER_BIN" --addr "$SERVER_IP" --http-port 8080 --download-port 8081 \
  --upload-port 8082 --data-dir "$WORK/data" --xfer 100000000000 >"$WORK/server.log" 2>&1 &
SERVER_PID=$!
wait_for_port "$NS_CLIENT" "$SERVER_IP" 8080 || fail "the test server does not answer: $(tail -3 "$WORK/server.log")"

# The agent keeps its log beside its executable: a copy of its own.
cp "$AGENT_BIN" "$WORK/ombrel"
ip netns exec "$NS_CLIENT" "$WORK/ombrel" "-p$AGENT_PORT" >"$WORK/agent.out" 2>&1 &
AGENT_PID=$!
wait_for_port "$NS_CLIENT" 127.0.0.1 "$AGENT_PORT" || fail "the agent does not listen: $(tail -3 "$WORK/agent.out")"

nominal=$(awk -v r="$RATE" -v s="$PAYLOAD_SHARE" 'BEGIN { printf "%d", r * 1000 * s }')
ip netns exec "$NS_SERVER" iperf3 -s -B "$SERVER_IP" -p 5201 >/dev/null 2>&1 &
IPERF_PID=$!
sleep 0.3

echo "link: $RATE Mbit/s (payload $nominal Kbps nominal), round trip +$LINK_DELAY_MS ms"
expected=$(reference_kbps download 2>"$WORK/iperf.txt")
cat "$WORK/iperf.txt"
# The same scheduling noise that can cut one iperf3 run short can cut one
# test short: a second run decides, and both are printed.
for attempt in 1 2; do
  # A receive buffer large enough that the link, not the TCP window, sets
  # the rate.
  line=$(timeout $((SECONDS_PER_RUN * 3 + 90)) ip netns exec "$NS_CLIENT" node "$PAGE" "$AGENT_PORT" \
    "$SERVER_IP:8080" $((SECONDS_PER_RUN * 1000)) 4194304)
  bw=$(sed -n 's/^bw=\([0-9]*\) .*/\1/p' <<<"$line")
  verdict=$(judge "$bw" "$expected")
  printf 'efficiency bw=%s Kbps, iperf3 %s Kbps +-%d%%: %s\n' \
    "${bw:-none}" "$expected" "$(awk -v t=$TOLERANCE 'BEGIN{print t*100}')" "$verdict"
  echo "  $line"
  [ "$verdict" = ok ] && break
done
if [ "$verdict" != ok ]; then
  echo "--- agent log ---"
  tail -30 "$WORK/log.txt" 2>/dev/null
  echo "--- test server ---"
  tail -20 "$WORK/server.log"
  exit 1
fi
exit 0
