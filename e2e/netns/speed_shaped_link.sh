#!/bin/bash
# The speed engine over a rate-limited link between two network namespaces
# that this script creates: the reference test server in one, the engine's
# command-line driver in the other, a veth pair between them with a token
# bucket on each side's egress. The download and upload "bw" must lie within
# 10 % of the application-level rate the bucket allows.
#
#   speed_shaped_link.sh BUILD_DIR [RATE_MBIT] [SECONDS]
#
# Exit 0 pass, 1 fail, 77 skipped (namespaces or tools unavailable).
set -u

BUILD=${1:?usage: $0 BUILD_DIR [RATE_MBIT] [SECONDS]}
RATE=${2:-100}
SECONDS_PER_RUN=${3:-5}
SERVER_BIN=$BUILD/testserver/ombrel-testserver
CLI_BIN=$BUILD/src/engine/speed/ombrel-speedtest
# TCP over a token bucket carries this share of the bucket's rate as payload
# (headers of full-size segments); measured with iperf3 on this kernel.
PAYLOAD_SHARE=0.956
TOLERANCE=0.10

skip() { echo "SKIP: $*"; exit 77; }
for bin in "$SERVER_BIN" "$CLI_BIN"; do
  [ -x "$bin" ] || skip "$bin is not built"
done
command -v ip >/dev/null && command -v tc >/dev/null || skip "ip and tc are needed"

TAG=$$
NS_SERVER=ombrel-srv-$TAG
NS_CLIENT=ombrel-cli-$TAG
VETH_SERVER=ombs$TAG
VETH_CLIENT=ombc$TAG
SERVER_IP=10.213.$((TAG % 200)).1
CLIENT_IP=10.213.$((TAG % 200)).2
WORK=$(mktemp -d)
SERVER_PID=

cleanup() {
  if [ -n "$SERVER_PID" ]; then
    kill "$SERVER_PID" 2>/dev/null
    wait "$SERVER_PID" 2>/dev/null
  fi
  ip netns del "$NS_SERVER" 2>/dev/null
  ip netns del "$NS_CLIENT" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

ip netns add "$NS_SERVER" 2>/dev/null || skip "cannot create network namespaces here"
ip netns add "$NS_CLIENT" || skip "cannot create a second network namespace"
ip link add "$VETH_SERVER" netns "$NS_SERVER" type veth peer name "$VETH_CLIENT" netns "$NS_CLIENT" \
  || skip "cannot create a veth pair"
ip -n "$NS_SERVER" addr add "$SERVER_IP/24" dev "$VETH_SERVER"
ip -n "$NS_CLIENT" addr add "$CLIENT_IP/24" dev "$VETH_CLIENT"
for ns in "$NS_SERVER" "$NS_CLIENT"; do ip -n "$ns" link set lo up; done
ip -n "$NS_SERVER" link set "$VETH_SERVER" up
ip -n "$NS_CLIENT" link set "$VETH_CLIENT" up
# The bucket sits on each sender's egress: the server's for downloads, the
# client's for uploads.
for pair in "$NS_SERVER $VETH_SERVER" "$NS_CLIENT $VETH_CLIENT"; do
  set -- $pair
  ip netns exec "$1" tc qdisc add dev "$2" root tbf rate "${RATE}mbit" burst 64kb latency 100ms \
    || skip "tc tbf is not available"
done

ip netns exec "$NS_SERVER" "$SERVER_BIN" --addr "$SERVER_IP" --http-port 8080 --download-port 8081 \
  --upload-port 8082 --data-dir "$WORK/data" --xfer 100000000000 >"$WORK/server.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 100); do
  ip netns exec "$NS_CLIENT" bash -c "exec 3<>/dev/tcp/$SERVER_IP/8080" 2>/dev/null && break
  sleep 0.1
done

expected=$(awk -v r="$RATE" -v s="$PAYLOAD_SHARE" 'BEGIN { printf "%d", r * 1000 * s }')
status=0
for direction in download upload; do
  # Buffers large enough that the link, not the TCP window, sets the rate.
  args=(--server "$SERVER_IP:8080" --length $((SECONDS_PER_RUN * 1000)) --rtt 2 --buffer 4194304)
  [ "$direction" = upload ] && args+=(--upload)
  line=$(timeout $((SECONDS_PER_RUN * 3 + 30)) ip netns exec "$NS_CLIENT" "$CLI_BIN" "${args[@]}")
  bw=$(sed -n 's/.* bw=\([0-9-]*\).*/\1/p' <<<"$line")
  verdict=$(awk -v b="${bw:-0}" -v e="$expected" -v t="$TOLERANCE" \
    'BEGIN { d = (b - e) / e; if (d < 0) d = -d; print (d <= t) ? "ok" : "FAIL" }')
  printf '%-8s %s Mbit/s link: bw=%s Kbps, expected %s Kbps +-%d%%: %s\n' \
    "$direction" "$RATE" "${bw:-none}" "$expected" "$(awk -v t=$TOLERANCE 'BEGIN{print t*100}')" "$verdict"
  echo "  $line"
  [ "$verdict" = ok ] || status=1
done
[ $status = 0 ] || { echo "--- test server ---"; tail -20 "$WORK/server.log"; }
exit $status
