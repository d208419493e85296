#!/bin/bash
# The efficiency test end to end over a rate-limited link between network
# namespaces that this script creates: the reference test server in one, the
# agent and a page that asks it for the test in another, a router namespace
# between them that holds every packet for half the round trip, and a token
# bucket on the server's egress. The achieved rate ("bw") must lie within
# 10 % of what iperf3 downloads over the same link in the same run (an iperf3
# that cannot reach 80 % of the nominal rate fails the lab: it is no
# reference), the least round trip ("rmin") within 5 ms above the link's,
# and the route figure must be what a 64 KiB window carries over it.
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
# nominal rate iperf3 must come near.
PAYLOAD_SHARE=0.956
TOLERANCE=0.10
RMIN_SLACK_MS=5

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

shaped_link_up eff "$RATE" "$RTT" "$WORK"
case $? in
  0) ;;
  77) skip "this machine cannot make network namespaces: $SHAPED_LINK_ERROR" ;;
  *) fail "the shaped link cannot be made: $SHAPED_LINK_ERROR" ;;
esac
# The rate is judged for a link with this round trip; without the delay the
# test would pass on a different link than it claims.
[ "$LINK_DELAY_MS" = "$RTT" ] || fail "the $RTT ms round trip cannot be made: $SHAPED_LINK_NOTE"

start_test_server "$SERVER_BIN" "$NS_SERVER" "$SERVER_IP" "$WORK" --xfer 100000000000 || fail "$LAB_ERROR"
PIDS+=("$LAB_PID")
start_agent "$NS_CLIENT" "$AGENT_BIN" "$WORK" "$AGENT_PORT" || fail "$LAB_ERROR"
PIDS+=("$LAB_PID")
start_iperf3_server "$NS_SERVER" "$SERVER_IP" || fail "$LAB_ERROR"
PIDS+=("$LAB_PID")

nominal=$(awk -v r="$RATE" -v s="$PAYLOAD_SHARE" 'BEGIN { printf "%d", r * 1000 * s }')
echo "link: $RATE Mbit/s (payload $nominal Kbps nominal), round trip +$LINK_DELAY_MS ms"
expected=$(reference_kbps download 2>"$WORK/iperf.txt")
cat "$WORK/iperf.txt"
[ -n "$expected" ] || exit 1
# One run decides: a second chance would let a fault that shows in one run of
# two pass three times in four. A receive buffer large enough that the link,
# not the TCP window, sets the rate.
line=$(timeout $((SECONDS_PER_RUN * 3 + 90)) ip netns exec "$NS_CLIENT" node "$PAGE" "$AGENT_PORT" \
  "$SERVER_IP:8080" $((SECONDS_PER_RUN * 1000)) 4194304)
rc=$?
echo "  $line"
field() { sed -n "s/.*\b$1=\([0-9-]*\).*/\1/p" <<<"$line" | head -1; }
bw=$(field bw) rmin=$(field rmin) route=$(field route)
status=0
verdict=$(judge "$bw" "$expected")
[ "$rc" = 0 ] || verdict="FAIL (the page ended with $rc)"
printf 'efficiency bw=%s Kbps, iperf3 %s Kbps +-%d%%: %s\n' \
  "${bw:-none}" "$expected" "$(awk -v t=$TOLERANCE 'BEGIN{print t*100}')" "$verdict"
[ "$verdict" = ok ] || status=1
# The least round trip is the link's own plus what the stacks and the delay
# queue add (a few ms on a loaded machine, never less than the delay), and
# the route figure is what a 64 KiB window carries over that round trip.
if [ -n "$rmin" ] && [ "$rmin" -ge "$RTT" ] && [ "$rmin" -le $((RTT + RMIN_SLACK_MS)) ]; then
  echo "rmin=$rmin ms, the link's round trip $RTT ms +$RMIN_SLACK_MS: ok"
else
  echo "rmin=${rmin:-none} ms, the link's round trip $RTT ms +$RMIN_SLACK_MS: FAIL"
  status=1
fi
want_route=$(awk -v r="${rmin:-0}" 'BEGIN { if (r > 0) printf "%d", (65535 * 8 + r / 2) / r }')
if [ -n "$route" ] && [ "$route" = "$want_route" ]; then
  echo "route=$route Kbps, a 64 KiB window over $rmin ms: ok"
else
  echo "route=${route:-none} Kbps, a 64 KiB window over ${rmin:-?} ms is ${want_route:-?} Kbps: FAIL"
  status=1
fi
if [ $status != 0 ]; then
  echo "--- agent log ---"
  tail -30 "$WORK/log.txt" 2>/dev/null
  echo "--- test server ---"
  tail -20 "$WORK/server.log"
fi
exit $status
