#!/bin/bash
# The capacity engine over a rate-limited link between network namespaces
# that this script creates: the reference test server in one, the engine's
# command-line driver in another, and a router namespace between them whose
# token bucket towards each receiver drops what exceeds the rate. The found
# downstream and upstream capacity must lie within 5 % of the link's UDP
# payload rate for the packet size in use, and iperf3 -u on the same link in
# the same run must lose under 1 % at 97 % of the found rate and more than
# 3 % at 110 % of it. With LOSS_PERCENT set, a random drop rule in the router
# loses that share of every packet: the search then meets loss at every rate,
# and the result must stay below the loss-free link's payload rate.
#
#   capacity_shaped_link.sh BUILD_DIR [RATE_MBIT] [LOSS_PERCENT]
#
# The suite runs 20 Mbit/s without loss; 50 Mbit/s and the lossy link are run
# by hand (e2e/capacity-netns.test.mjs says how). OMBREL_NETNS_PREFIX names the
# namespaces (cap by default), so that runs beside each other never collide.
#
# Exit 0 pass, 1 fail (also when a tool or package of the lab is missing),
# 77 skipped (this machine refuses to make network namespaces).
set -u

BUILD=${1:?usage: $0 BUILD_DIR [RATE_MBIT] [LOSS_PERCENT]}
RATE=${2:-20}
LOSS=${3:-0}
SIZE=1000
SERVER_BIN=$BUILD/testserver/ombrel-testserver
CLI_BIN=$BUILD/src/engine/capacity/ombrel-capacitytest
TOLERANCE=0.05

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }
for bin in "$SERVER_BIN" "$CLI_BIN"; do
  [ -x "$bin" ] || fail "$bin is not built"
done
command -v iperf3 >/dev/null || fail "iperf3 is missing (package iperf3, scripts/install-deps.sh)"
command -v iptables >/dev/null || fail "iptables is missing (package iptables)"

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

shaped_link_up "${OMBREL_NETNS_PREFIX:-cap}" "$RATE" 0 "$WORK" router
case $? in
  0) ;;
  77) skip "this machine cannot make network namespaces: $SHAPED_LINK_ERROR" ;;
  *) fail "the shaped link cannot be made: $SHAPED_LINK_ERROR" ;;
esac
if [ "$LOSS" != 0 ]; then
  ip netns exec "$NS_ROUTER" iptables -A FORWARD -m statistic --mode random \
    --probability "$(awk -v l="$LOSS" 'BEGIN { printf "%.4f", l / 100 }')" -j DROP ||
    fail "the random drop rule cannot be made (package iptables, module xt_statistic)"
fi

start_test_server "$SERVER_BIN" "$NS_SERVER" "$SERVER_IP" "$WORK" --capacity-port 8083 \
  --capacity-maxbw 125000000 --capacity-maxpps 200000 --capacity-maxxfer 1000000000 || fail "$LAB_ERROR"
PIDS+=("$LAB_PID")
start_iperf3_server "$NS_SERVER" "$SERVER_IP" || fail "$LAB_ERROR"
PIDS+=("$LAB_PID")

# The bucket counts whole frames: Ethernet, IP and UDP headers (42 bytes)
# travel with every datagram of SIZE payload bytes.
payload=$(awk -v r="$RATE" -v s="$SIZE" 'BEGIN { printf "%d", r * 1000 * s / (s + 42) }')

# Percent of datagrams iperf3 -u loses at KBPS in DIRECTION.
iperf_loss() {
  local flags=(-c "$SERVER_IP" -p 5201 -u -b "${1}k" -l "$SIZE" -t 4 -f k)
  [ "$2" = downstream ] && flags+=(-R)
  timeout 30 ip netns exec "$NS_CLIENT" iperf3 "${flags[@]}" 2>/dev/null |
    awk '/receiver/ { for (i = 1; i <= NF; i++) if ($i ~ /^\(.*%\)$/) { gsub(/[()%]/, "", $i); print $i } }'
}

echo "link: $RATE Mbit/s, UDP payload $payload Kbps at $SIZE bytes a packet, random loss $LOSS %"
status=0
directions="downstream upstream"
# A lossy link makes the search halve its rate for many cycles; one direction
# shows that within the suite's time, and the lossless run covers both.
[ "$LOSS" = 0 ] || directions=downstream
for direction in $directions; do
  args=(--server "$SERVER_IP:8080" --size "$SIZE" --initial-kbps $((RATE * 1000 / 2)) --confirmations 2)
  [ "$direction" = upstream ] && args+=(--upstream)
  # One run decides: a second chance would let a fault that shows in one run
  # of two pass three times in four.
  out=$(timeout 600 ip netns exec "$NS_CLIENT" "$CLI_BIN" "${args[@]}")
  rc=$?
  line=$(head -1 <<<"$out")
  state=$(sed -n 's/^state=\([0-9-]*\).*/\1/p' <<<"$line")
  kbps=$(sed -n 's/.* kbps=\([0-9-]*\).*/\1/p' <<<"$line")
  echo "$direction: $line"
  sed -n '2,$p' <<<"$out" | sed 's/^/  /'
  if [ "$rc" != 0 ] || [ "$state" != 7 ]; then
    echo "  FAIL: the driver ended with $rc, state ${state:-none}"
    status=1
    continue
  fi
  [ -n "$kbps" ] && [ "$kbps" -gt 0 ] || { echo "  FAIL: no capacity"; status=1; continue; }
  if [ "$LOSS" = 0 ]; then
    verdict=$(awk -v k="$kbps" -v p="$payload" -v t="$TOLERANCE" \
      'BEGIN { d = (k - p) / p; if (d < 0) d = -d; print (d <= t) ? "ok" : "FAIL" }')
    echo "  found $kbps Kbps, payload rate $payload Kbps +-5 %: $verdict"
    [ "$verdict" = ok ] || status=1
    # One iperf3 run on a loaded machine can lose datagrams to scheduling
    # rather than to the link: each rate gets up to three runs, and the run
    # closest to the claim decides.
    below= above=
    for _ in 1 2 3; do
      l=$(iperf_loss $((kbps * 97 / 100)) "$direction")
      [ -n "$l" ] && { [ -z "$below" ] || awk -v a="$l" -v b="$below" 'BEGIN { exit !(a < b) }'; } && below=$l
      awk -v l="${below:-100}" 'BEGIN { exit !(l < 1) }' && break
    done
    for _ in 1 2 3; do
      l=$(iperf_loss $((kbps * 110 / 100)) "$direction")
      [ -n "$l" ] && { [ -z "$above" ] || awk -v a="$l" -v b="$above" 'BEGIN { exit !(a > b) }'; } && above=$l
      awk -v l="${above:-0}" 'BEGIN { exit !(l > 3) }' && break
    done
    v1=$(awk -v l="${below:-100}" 'BEGIN { print (l < 1) ? "ok" : "FAIL" }')
    v2=$(awk -v l="${above:-0}" 'BEGIN { print (l > 3) ? "ok" : "FAIL" }')
    echo "  iperf3 -u at 97 %: ${below:-none} % lost (under 1 %: $v1); at 110 %: ${above:-none} % lost (over 3 %: $v2)"
    [ "$v1" = ok ] && [ "$v2" = ok ] || status=1
  else
    # Loss at every rate: the cycles must show lossy streams, and what is
    # found stays below the loss-free payload rate.
    lossy=$(grep -c 'loss=[1-9]' <<<"$out")
    verdict=$(awk -v k="$kbps" -v p="$payload" -v n="$lossy" 'BEGIN { print (k < p && n > 0) ? "ok" : "FAIL" }')
    echo "  found $kbps Kbps below the loss-free $payload Kbps, $lossy lossy streams: $verdict"
    [ "$verdict" = ok ] || status=1
  fi
done
[ $status = 0 ] || { echo "--- test server ---"; tail -20 "$WORK/server.log"; }
exit $status
