#!/bin/bash
# The speed engine over a rate-limited link between network namespaces that
# this script creates: the reference test server in one, ombrel-cli in
# another, a router namespace between them that holds
# every packet for half the round trip, and a token bucket on each sender's
# egress. The download and upload "bw" must lie within 10 % of the
# application-level rate of the link: what iperf3 moves over it in the same
# run (an iperf3 that cannot reach 80 % of the nominal rate fails the lab: it
# is no reference). One run of ombrel-cli decides, which must end complete.
#
#   speed_shaped_link.sh BUILD_DIR [RATE_MBIT] [SECONDS] [RTT_MS]
#
# Exit 0 pass, 1 fail (also when a tool or package of the lab is missing),
# 77 skipped (this machine refuses to make network namespaces).
set -u

BUILD=${1:?usage: $0 BUILD_DIR [RATE_MBIT] [SECONDS] [RTT_MS]}
RATE=${2:-100}
SECONDS_PER_RUN=${3:-8}
RTT=${4:-20}
SERVER_BIN=$BUILD/testserver/ombrel-testserver
CLI_BIN=$BUILD/src/cli/ombrel-cli
# TCP over a token bucket carries this share of the bucket's rate as payload
# (headers of full-size segments): the nominal rate. The reference is what
# iperf3 moves over the same link in the same run, since forwarding through
# the router and the delay queue cost a few per cent more than the headers.
PAYLOAD_SHARE=0.956
TOLERANCE=0.10

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# Only a machine that cannot make network namespaces at all skips; anything
# the project's packages or build provide and that is missing is a failure.
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }
for bin in "$SERVER_BIN" "$CLI_BIN"; do
  [ -x "$bin" ] || fail "$bin is not built"
done
command -v iperf3 >/dev/null || fail "iperf3 is missing (package iperf3, scripts/install-deps.sh)"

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

shaped_link_up ombrel "$RATE" "$RTT" "$WORK"
case $? in
  0) ;;
  77) skip "this machine cannot make network namespaces: $SHAPED_LINK_ERROR" ;;
  *) fail "the shaped link cannot be made: $SHAPED_LINK_ERROR" ;;
esac
# The rates below are judged for a link with this round trip; without the
# delay the test would pass on a different link than it claims.
[ "$LINK_DELAY_MS" = "$RTT" ] || fail "the $RTT ms round trip cannot be made: $SHAPED_LINK_NOTE"

start_test_server "$SERVER_BIN" "$NS_SERVER" "$SERVER_IP" "$WORK" --xfer 100000000000 || fail "$LAB_ERROR"
PIDS+=("$LAB_PID")
start_iperf3_server "$NS_SERVER" "$SERVER_IP" || fail "$LAB_ERROR"
PIDS+=("$LAB_PID")

nominal=$(awk -v r="$RATE" -v s="$PAYLOAD_SHARE" 'BEGIN { printf "%d", r * 1000 * s }')
echo "link: $RATE Mbit/s (payload $nominal Kbps nominal), round trip +$LINK_DELAY_MS ms"
status=0
for direction in download upload; do
  expected=$(reference_kbps "$direction" 2>"$WORK/iperf.txt")
  cat "$WORK/iperf.txt"
  [ -n "$expected" ] || { status=1; continue; }
  # Buffers large enough that the link, not the TCP window, sets the rate.
  # One connection, as iperf3 uses.
  args=(speed --server "$SERVER_IP:8080" --duration $((SECONDS_PER_RUN * 1000)) --rtt-count 2
    --receive-buffer 4194304 --send-buffer 4194304 --sessions 1 --json)
  if [ "$direction" = upload ]; then args+=(--direction up); else args+=(--direction down); fi
  # One run decides: a second chance would let a fault that shows in one run
  # of two pass three times in four.
  document=$(timeout $((SECONDS_PER_RUN * 3 + 30)) ip netns exec "$NS_CLIENT" "$CLI_BIN" "${args[@]}")
  rc=$?
  line=$(python3 -c '
import json, sys
doc = json.load(sys.stdin)
r = doc["results"][0]["fields"] if doc["results"] else {}
print(doc["state"], " ".join(k + "=" + r[k] for k in ("bw", "qos", "line", "sktused", "lrtt", "irtt") if k in r))
' <<<"$document" 2>/dev/null)
  state=${line%% *}
  bw=$(sed -n 's/.* bw=\([0-9-]*\).*/\1/p' <<<"$line")
  verdict=$(judge "$bw" "$expected")
  if [ "$rc" != 0 ] || [ "$state" != complete ]; then
    verdict="FAIL (ombrel-cli ended with $rc, state ${state:-none}: $(head -c 600 <<<"$document"))"
  fi
  printf '%-8s bw=%s Kbps, iperf3 %s Kbps +-%d%%: %s\n' \
    "$direction" "${bw:-none}" "$expected" "$(awk -v t=$TOLERANCE 'BEGIN{print t*100}')" "$verdict"
  echo "  $line"
  [ "$verdict" = ok ] || status=1
done
[ $status = 0 ] || { echo "--- test server ---"; tail -20 "$WORK/server.log"; }
exit $status
