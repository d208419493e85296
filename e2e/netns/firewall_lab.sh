#!/bin/bash
# The firewall engine through a router whose nftables rules drop some ports
# and reject others, TCP and UDP: the reference test server in one network
# namespace, ombrel-cli in another, the router between
# them, all made here (prefix "fw"). ombrel-cli's blocked list must equal the
# rules port for port, and ncat probing the same ports from the client
# namespace (against socat listeners and echoes) must agree. Some groups go
# to socat listeners at a target the server's configuration names, without
# the server opening anything.
#
#   firewall_lab.sh BUILD_DIR
#
# Exit 0 pass, 1 fail (also when a tool or package of the lab is missing),
# 77 skipped (this machine refuses to make network namespaces).
set -u

BUILD=${1:?usage: $0 BUILD_DIR}
SERVER_BIN=$BUILD/testserver/ombrel-testserver
CLI_BIN=$BUILD/src/cli/ombrel-cli

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }
for bin in "$SERVER_BIN" "$CLI_BIN"; do
  [ -x "$bin" ] || fail "$bin is not built"
done
for tool in nft ncat socat; do
  command -v "$tool" >/dev/null || fail "$tool is missing (packages nftables, ncat, socat: scripts/install-deps.sh)"
done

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

shaped_link_up fw 1000 0 "$WORK"
case $? in
  0) ;;
  77) skip "this machine cannot make network namespaces: $SHAPED_LINK_ERROR" ;;
  *) fail "the link cannot be made: $SHAPED_LINK_ERROR" ;;
esac

# Ports the server opens on request, and ports at the named target where
# socat listens. The rules below decide which of them get through.
TCP_PORTS=$(seq 7001 7010)
UDP_PORTS=$(seq 7001 7006)
TARGET_TCP="7101 7103"
TARGET_UDP=7102
EXPECTED_BLOCKED="tcp 7003
tcp 7004
tcp 7006
tcp 7103
udp 7002
udp 7005"

cat >"$WORK/rules.nft" <<NFT
table inet fwlab {
  chain forward {
    type filter hook forward priority 0; policy accept;
    ip daddr $SERVER_IP tcp dport { 7003, 7004, 7103 } drop
    ip daddr $SERVER_IP tcp dport 7006 reject with tcp reset
    ip daddr $SERVER_IP udp dport 7002 drop
    ip daddr $SERVER_IP udp dport 7005 reject
  }
}
NFT
out=$(ip netns exec "$NS_ROUTER" nft -f "$WORK/rules.nft" 2>&1) || fail "nft refused the rules: $out"

start_test_server "$SERVER_BIN" "$NS_SERVER" "$SERVER_IP" "$WORK" --firewall-target "$SERVER_IP" ||
  fail "$LAB_ERROR"
PIDS+=("$LAB_PID")

# socat at the named target: TCP listeners and a UDP echo, each waited for.
listen_tcp() {
  ip netns exec "$NS_SERVER" socat "TCP4-LISTEN:$1,bind=$SERVER_IP,reuseaddr,fork" SYSTEM:'true' \
    >/dev/null 2>&1 &
  PIDS+=($!)
  wait_listening "$NS_SERVER" tcp "$1" || fail "socat: $LAB_ERROR"
}
echo_udp() {
  ip netns exec "$NS_SERVER" socat "UDP4-RECVFROM:$1,bind=$SERVER_IP,fork" PIPE >/dev/null 2>&1 &
  PIDS+=($!)
  wait_listening "$NS_SERVER" udp "$1" || fail "socat: $LAB_ERROR"
}
for p in $TARGET_TCP; do listen_tcp "$p"; done
echo_udp "$TARGET_UDP"

GROUPS_TEXT="7001/7010/tcp/2//500+7001/7006/udp/2//500"
GROUPS_TEXT+="+7101/0/tcp/1//500//$SERVER_IP+7103/0/tcp/1//500//$SERVER_IP"
GROUPS_TEXT+="+$TARGET_UDP/0/udp/1//500/no/$SERVER_IP/ping/ping"
document=$(timeout 120 ip netns exec "$NS_CLIENT" "$CLI_BIN" firewall --server "$SERVER_IP:8080" \
  --ports "$GROUPS_TEXT" --json)
rc=$?
result=$(firewall_port_lines <<<"$document")
echo "$result" | head -1
state=$(sed -n 's/^state \([a-z]*\).*/\1/p' <<<"$result")
[ "$rc" = 0 ] && [ "$state" = complete ] ||
  fail "ombrel-cli ended with $rc, state ${state:-none}: $(head -c 2000 <<<"$document"; tail -5 "$WORK/server.log")"
agent_blocked=$(grep '^blocked ' <<<"$result" | cut -d' ' -f2- | sort)
agent_open=$(grep -c '^open ' <<<"$result")
status=0
if [ "$agent_blocked" != "$(sort <<<"$EXPECTED_BLOCKED")" ]; then
  echo "FAIL: the agent's blocked ports differ from the rules"
  diff <(sort <<<"$EXPECTED_BLOCKED") <(echo "$agent_blocked")
  status=1
fi
[ "$agent_open" = 13 ] || { echo "FAIL: $agent_open ports open, 13 expected"; status=1; }

# ncat from the client, against socat on every port the server opened for the
# agent: its verdicts must be the agent's.
# The server closes the ports it opened once their time is up; socat takes
# them after that.
for p in $TCP_PORTS; do wait_listening "$NS_SERVER" tcp "$p" closed || fail "$LAB_ERROR"; done
for p in $UDP_PORTS; do wait_listening "$NS_SERVER" udp "$p" closed || fail "$LAB_ERROR"; done
for p in $TCP_PORTS; do listen_tcp "$p"; done
for p in $UDP_PORTS; do echo_udp "$p"; done
ncat_blocked=
for p in $TCP_PORTS $TARGET_TCP; do
  ip netns exec "$NS_CLIENT" ncat -z -w 1 "$SERVER_IP" "$p" 2>/dev/null || ncat_blocked+="tcp $p"$'\n'
done
# A datagram may be lost on its own: three tries before a UDP port counts as
# blocked, as the engine sends its probes more than once.
for p in $UDP_PORTS $TARGET_UDP; do
  answer=
  for _ in 1 2 3; do
    # Input stays open while the echo comes back: ncat may quit at the end of
    # its input before a datagram's answer has arrived.
    answer=$({ printf 'probe'; sleep 1; } |
      timeout 3 ip netns exec "$NS_CLIENT" ncat -u -w 1 -i 2 "$SERVER_IP" "$p" 2>/dev/null)
    [ "$answer" = probe ] && break
  done
  [ "$answer" = probe ] || ncat_blocked+="udp $p"$'\n'
done
ncat_blocked=$(sed '/^$/d' <<<"$ncat_blocked" | sort)
if [ "$ncat_blocked" != "$agent_blocked" ]; then
  echo "FAIL: ncat disagrees with the agent"
  diff <(echo "$ncat_blocked") <(echo "$agent_blocked")
  status=1
else
  echo "ncat agrees: blocked $(tr '\n' ',' <<<"$ncat_blocked")"
fi
[ $status = 0 ] || { echo "--- test server ---"; tail -20 "$WORK/server.log"; echo "$result"; }
exit $status
