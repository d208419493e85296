#!/bin/bash
# No reflection from the reference test server's UDP ports: the server in one
# network namespace, in another a raw socket that sends requests with a
# victim's address as their source and, on that address, the victim's socket
# counting what the server sends it (e2e/netns/udp_reflect_probe.py). Every
# UDP port (capacity, VoIP upstream and downstream, latency echo, SIP) must
# send the victim no more than the forged requests carried.
#
#   udp_reflect_lab.sh BUILD_DIR
#
# Exit 0 pass, 1 fail (also when a tool of the lab is missing), 77 skipped
# (this machine refuses to make network namespaces).
set -u

BUILD=${1:?usage: $0 BUILD_DIR}
SERVER_BIN=$BUILD/testserver/ombrel-testserver
HERE=$(dirname "${BASH_SOURCE[0]}")

source "$HERE/lib.sh"

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }
[ -x "$SERVER_BIN" ] || fail "$SERVER_BIN is not built"
command -v python3 >/dev/null || fail "python3 is missing"

WORK=$(mktemp -d)
SERVER_PID=
cleanup() {
  if [ -n "$SERVER_PID" ]; then
    kill "$SERVER_PID" 2>/dev/null
    wait "$SERVER_PID" 2>/dev/null
  fi
  shaped_link_down
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

shaped_link_up rfl 1000 0 "$WORK"
case $? in
  0) ;;
  77) skip "this machine cannot make network namespaces: $SHAPED_LINK_ERROR" ;;
  *) fail "the link cannot be made: $SHAPED_LINK_ERROR" ;;
esac

# The victim: a second address on the client's own link, so the server's
# answers to it come back into this namespace.
DEV=$(ip -n "$NS_CLIENT" -o -4 addr show | awk -v ip="$CLIENT_IP" '$4 ~ "^"ip"/" {print $2}')
[ -n "$DEV" ] || fail "no device holds $CLIENT_IP"
VICTIM_IP=${CLIENT_IP%.*}.77
ip -n "$NS_CLIENT" addr add "$VICTIM_IP/24" dev "$DEV" || fail "cannot add $VICTIM_IP"

CAPACITY=8083 VOIP_UP=8090 VOIP_DOWN=8091 SIP=8092 LATENCY=8093
start_test_server "$SERVER_BIN" "$NS_SERVER" "$SERVER_IP" "$WORK" --capacity-port $CAPACITY \
  --voip-port $VOIP_UP --voip-uploadport $VOIP_DOWN --voip-sipport $SIP --latency-port $LATENCY ||
  fail "$LAB_ERROR"
SERVER_PID=$LAB_PID
for port in $CAPACITY $VOIP_UP $VOIP_DOWN $SIP $LATENCY; do
  wait_listening "$NS_SERVER" udp $port || fail "$LAB_ERROR"
done

ip netns exec "$NS_CLIENT" timeout 120 python3 "$HERE/udp_reflect_probe.py" "$SERVER_IP" "$VICTIM_IP" \
  $CAPACITY $VOIP_UP $VOIP_DOWN $LATENCY $SIP
status=$?
[ $status -eq 0 ] || fail "a forged datagram was answered with more than it carried (server log: $(tail -5 "$WORK/server.log"))"
echo "PASS: no UDP port answered a forged source with more than it sent"
