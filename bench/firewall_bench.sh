#!/bin/bash
# The firewall engine against nmap -sT on the same link in the same run: a
# group of TCP ports of which a router namespace's nftables rules drop every
# second one, between a client and a server namespace made here (prefix
# "fwb"). The engine probes ports the test server opens on request; nmap
# connects to listeners on the same ports. Prints both wall times, their
# ratio and how far the two blocked lists agree. Figures only: never fails on
# timing. CLIENT_PORTS is how many ports the server lets one client hold open
# at once (its --firewall-client-ports; 256 here, the most the engine probes
# at once, where the server's own default is 64), and so how many the
# engine probes at a time.
#
#   bench/firewall_bench.sh BUILD_DIR [PORTS] [TIMEOUT_MS] [CLIENT_PORTS]
set -u

BUILD=${1:?usage: $0 BUILD_DIR [PORTS] [TIMEOUT_MS] [CLIENT_PORTS]}
PORTS=${2:-1000}
TIMEOUT=${3:-200}
CLIENT_PORTS=${4:-256}
FIRST=20001
LAST=$((FIRST + PORTS - 1))
SERVER_BIN=$BUILD/testserver/ombrel-testserver
CLI_BIN=$BUILD/src/cli/ombrel-cli
for bin in "$SERVER_BIN" "$CLI_BIN"; do
  [ -x "$bin" ] || { echo "$bin is not built"; exit 2; }
done
for tool in nmap nft python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 2; }
done

source "$(dirname "${BASH_SOURCE[0]}")/../e2e/netns/lib.sh"
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  shaped_link_down
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

shaped_link_up fwb 1000 0 "$WORK" || { echo "no namespaces: $SHAPED_LINK_ERROR"; exit 2; }
# Every even port of the range is dropped on its way to the server.
dropped=$(seq $((FIRST + 1)) 2 "$LAST" | paste -sd, -)
cat >"$WORK/rules.nft" <<NFT
table inet fwbench {
  chain forward {
    type filter hook forward priority 0; policy accept;
    ip daddr $SERVER_IP tcp dport { $dropped } drop
  }
}
NFT
ip netns exec "$NS_ROUTER" nft -f "$WORK/rules.nft" || exit 2

ip netns exec "$NS_SERVER" "$SERVER_BIN" --addr "$SERVER_IP" --http-port 8080 --download-port 8081 \
  --upload-port 8082 --firewall-client-ports "$CLIENT_PORTS" --data-dir "$WORK/data" \
  >"$WORK/server.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do
  ip netns exec "$NS_CLIENT" bash -c "exec 3<>/dev/tcp/$SERVER_IP/8080" 2>/dev/null && break
  sleep 0.1
done

echo "ports $FIRST-$LAST ($PORTS, every second one dropped), timeout ${TIMEOUT} ms," \
  "$CLIENT_PORTS ports open at once per client"
start=$(date +%s.%N)
ip netns exec "$NS_CLIENT" "$CLI_BIN" firewall --server "$SERVER_IP:8080" \
  --ports "$FIRST/$LAST/tcp/1//$TIMEOUT" --json | firewall_port_lines >"$WORK/agent.txt"
agent_s=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.2f", e - s }')
grep '^blocked tcp' "$WORK/agent.txt" | awk '{ print $3 }' | sort >"$WORK/agent_blocked"

# nmap needs listeners on the ports: one process holds them all.
ip netns exec "$NS_SERVER" python3 -c '
import socket, sys, time
held = []
for p in range(int(sys.argv[2]), int(sys.argv[3]) + 1):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((sys.argv[1], p))
    s.listen(64)
    held.append(s)
time.sleep(3600)
' "$SERVER_IP" "$FIRST" "$LAST" &
PIDS+=($!)
# Until the last port listens.
for _ in $(seq 100); do
  ip netns exec "$NS_SERVER" ss -Htln "sport = :$LAST" | grep -q . && break
  sleep 0.1
done
start=$(date +%s.%N)
ip netns exec "$NS_CLIENT" nmap -sT -Pn -n --max-retries 0 --max-rtt-timeout "${TIMEOUT}ms" \
  -p "$FIRST-$LAST" -oG "$WORK/nmap.txt" "$SERVER_IP" >/dev/null
nmap_s=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.2f", e - s }')
# nmap leaves out the ports of its most common state: every port it does not
# call open counts as blocked.
grep -oE '[0-9]+/open/tcp' "$WORK/nmap.txt" | cut -d/ -f1 | sort >"$WORK/nmap_open"
seq "$FIRST" "$LAST" | sort | comm -23 - "$WORK/nmap_open" >"$WORK/nmap_blocked"

[ -n "${FW_BENCH_DEBUG:-}" ] && cat "$WORK/nmap.txt"
agree=$(comm -12 "$WORK/agent_blocked" "$WORK/nmap_blocked" | wc -l)
only_agent=$(comm -23 "$WORK/agent_blocked" "$WORK/nmap_blocked" | wc -l)
only_nmap=$(comm -13 "$WORK/agent_blocked" "$WORK/nmap_blocked" | wc -l)
printf 'agent  %8.2f s  blocked %d\n' "$agent_s" "$(wc -l <"$WORK/agent_blocked")"
printf 'nmap   %8.2f s  blocked %d\n' "$nmap_s" "$(wc -l <"$WORK/nmap_blocked")"
awk -v a="$agent_s" -v n="$nmap_s" 'BEGIN { printf "wall time agent/nmap %.2f\n", (n > 0 ? a / n : 0) }'
echo "blocked lists: $agree in both, $only_agent only the agent's, $only_nmap only nmap's"
