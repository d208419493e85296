#!/usr/bin/env bash
# The route lab: client - r1 - r2 - r3 - server, each a network namespace made
# here (prefix "rt2"), forwarding in the routers and a fixed delay of DELAY_MS
# each way in r2 (the nfq_delay helper). Traces the server from the client
# with the route engine's command-line trace, with `traceroute -I -n` and with
# `mtr -n -r --json`, in the same run, and prints one line per case:
#
#   case=<name> ombrel=<hop addresses> traceroute=<...> mtr=<...> rtt=<avg per hop>
#
# Then the whole route test: the reference test server in the server
# namespace, with a hosts file of its own naming every router address, and
# the agent with a page in the client namespace asking for the bidirectional
# test. The server traces back towards the client through the chain, then the
# agent traces to the server and looks its hops up at the server:
#
#   case=bidir from=<hops> fromtraceroute=<...> fromnames=<...> fromwant=<...>
#              frommin=<...> to=<hops> tonames=<...> towant=<...> repids=<a,b>
#   route_chain.sh BINARY_DIR DELAY_MS
#
# Exit 0 with the lines, 77 only when "ip netns add" is refused, 1 when a
# lab part the project's packages provide is missing or a case failed.
set -u
binary_dir=$1
delay=${2:-10}
started=$(date +%s%N)
tag=$$
net=10.$((60 + tag % 40))
ns_names=(rt2-c-$tag rt2-r1-$tag rt2-r2-$tag rt2-r3-$tag rt2-s-$tag)
work=$(mktemp -d)
helpers=()

cleanup() {
  for pid in "${helpers[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  for ns in "${ns_names[@]}"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$work" "/etc/netns/rt2-s-$tag"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  exit 1
}
run() {
  local out
  out=$("$@" 2>&1) || fail "$* failed: ${out:-no message}"
}

for tool in ip nft iptables traceroute mtr cc setpriv; do
  command -v "$tool" >/dev/null || fail "$tool is missing (see scripts/packages.txt)"
done
trace_bin=$binary_dir/src/engine/route/ombrel-routetest
server_bin=$binary_dir/testserver/ombrel-testserver
agent_bin=$binary_dir/src/shell/ombrel
for bin in "$trace_bin" "$server_bin" "$agent_bin"; do
  [ -x "$bin" ] || fail "no $bin"
done
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
command -v node >/dev/null || fail "node is missing (see scripts/packages.txt)"
[ -d "$here/../node_modules/ws" ] || fail "the e2e packages are missing: run npm ci in e2e/"

for ns in "${ns_names[@]}"; do
  if ! out=$(ip netns add "$ns" 2>&1); then
    echo "SKIP: this machine cannot make network namespaces: ip netns add refused: $out"
    exit 77
  fi
  run ip -n "$ns" link set lo up
done
C=${ns_names[0]} R1=${ns_names[1]} R2=${ns_names[2]} R3=${ns_names[3]} S=${ns_names[4]}
# Link k joins ns_names[k-1] (address .1) and ns_names[k] (address .2) on $net.k.0/24.
for k in 1 2 3 4; do
  a=${ns_names[$((k - 1))]} b=${ns_names[$k]}
  run ip link add "rt2${k}a$tag" netns "$a" type veth peer name "rt2${k}b$tag" netns "$b"
  run ip -n "$a" addr add "$net.$k.1/24" dev "rt2${k}a$tag"
  run ip -n "$b" addr add "$net.$k.2/24" dev "rt2${k}b$tag"
  run ip -n "$a" link set "rt2${k}a$tag" up
  run ip -n "$b" link set "rt2${k}b$tag" up
done
run ip -n "$C" route add default via "$net.1.2"
run ip -n "$S" route add default via "$net.4.1"
run ip -n "$R1" route add default via "$net.2.2"
run ip -n "$R3" route add default via "$net.3.1"
run ip -n "$R2" route add "$net.1.0/24" via "$net.2.1"
run ip -n "$R2" route add "$net.4.0/24" via "$net.3.2"
for r in "$R1" "$R2" "$R3"; do
  run ip netns exec "$r" sysctl -qw net.ipv4.ip_forward=1
  # Routers answer every probe: no rate limit on their ICMP errors.
  run ip netns exec "$r" sysctl -qw net.ipv4.icmp_ratelimit=0
done
run ip netns exec "$C" sysctl -qw net.ipv4.ping_group_range="0 2147483647"
server=$net.4.2

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
start_delay_helper "$R2" "$work" 0 "$delay" || fail "$LAB_ERROR"
helpers+=("$LAB_PID")
run ip netns exec "$R2" iptables -t mangle -A FORWARD -j NFQUEUE --queue-num 0 --queue-bypass

# Hop addresses, "-" for a silent hop, joined by spaces.
ombrel_hops() { awk '/^hop=/ { split($2, a, "="); printf "%s%s", sep, a[2]; sep=" " }' <<<"$1"; }
ombrel_rtts() { awk '/^hop=/ { split($3, a, "="); printf "%s%s", sep, a[2]; sep=" " }' <<<"$1"; }
ombrel_mins() { awk '/^hop=/ { split($4, a, "="); printf "%s%s", sep, a[2]; sep=" " }' <<<"$1"; }
traceroute_hops() {
  awk 'NR > 1 { printf "%s%s", sep, ($2 == "*" ? "-" : $2); sep=" " }' <<<"$1"
}
mtr_hops() {
  python3 -c 'import json,sys
hubs=json.load(sys.stdin)["report"]["hubs"]
print(" ".join("-" if h["host"]=="???" else h["host"] for h in hubs))' <<<"$1"
}
mtr_best() {
  python3 -c 'import json,sys
hubs=json.load(sys.stdin)["report"]["hubs"]
print(" ".join("%.1f" % h["Best"] for h in hubs))' <<<"$1"
}

trace_case() {
  local name=$1 runner=${2:-}
  local ours theirs_t theirs_m
  local t0 t1 t2 t3
  t0=$(date +%s%N)
  ours=$(ip netns exec "$C" $runner "$trace_bin" "$server" --pings 5 --timeout 1000 --node 600 --null 3) \
    || fail "$name: the route engine's trace failed: $ours"
  t1=$(date +%s%N)
  theirs_t=$(ip netns exec "$C" traceroute -I -n -q 1 -w 1 "$server" 2>&1) || fail "$name: traceroute: $theirs_t"
  t2=$(date +%s%N)
  theirs_m=$(ip netns exec "$C" mtr -n -r --json -c 5 "$server" 2>&1) || fail "$name: mtr: $theirs_m"
  t3=$(date +%s%N)
  echo "wall case=$name ombrel_ms=$(((t1 - t0) / 1000000)) traceroute_ms=$(((t2 - t1) / 1000000)) mtr_ms=$(((t3 - t2) / 1000000))"
  echo "case=$name ombrel=$(ombrel_hops "$ours" | tr ' ' ',') traceroute=$(traceroute_hops "$theirs_t" | tr ' ' ',') mtr=$(mtr_hops "$theirs_m" | tr ' ' ',') rtt=$(ombrel_rtts "$ours" | tr ' ' ',') min=$(ombrel_mins "$ours" | tr ' ' ',') mtrbest=$(mtr_best "$theirs_m" | tr ' ' ',') mode=$(awk -F'[ =]' '/^mode=/ {print $2}' <<<"$ours")"
}

trace_case plain
trace_case unprivileged "setpriv --inh-caps=-net_raw --bounding-set=-net_raw"
# r1 stays silent: its time-exceeded answers never leave it.
run ip netns exec "$R1" nft add table ip rtlab
run ip netns exec "$R1" nft add chain ip rtlab out '{ type filter hook output priority 0 ; }'
run ip netns exec "$R1" nft add rule ip rtlab out icmp type time-exceeded drop
trace_case silent
run ip netns exec "$R1" nft delete table ip rtlab

# The hop list alone, for the cases below.
our_trace() {
  ip netns exec "$C" "$trace_bin" "$1" --pings "${2:-5}" --timeout 1000 --node 600 --null 3
}
field_of() { awk -v k="$2" '/^hop=/ { for (i = 1; i <= NF; i++) { split($i, a, "="); if (a[1] == k) { printf "%s%s", sep, a[2]; sep="," } } }' <<<"$1"; }

# r1 marks every forwarded probe EF (DSCP 46): the routers behind it quote
# the rewritten byte, r1 itself the original.
run ip netns exec "$R1" iptables -t mangle -A FORWARD -p icmp -j DSCP --set-dscp 46
out=$(our_trace "$server") || fail "dscp: $out"
echo "case=dscp ombrel=$(field_of "$out" ip) dsf=$(field_of "$out" dsf)"
run ip netns exec "$R1" iptables -t mangle -F FORWARD

# r3 drops about half of its time-exceeded answers; its rule counts exactly
# how many of the ten it dropped.
run ip netns exec "$R3" iptables -A OUTPUT -p icmp --icmp-type time-exceeded -m statistic \
  --mode random --probability 0.5 -j DROP
out=$(our_trace "$server" 10) || fail "loss: $out"
drops=$(ip netns exec "$R3" iptables -L OUTPUT -v -x -n | awk '$3 == "DROP" { print $1; exit }')
echo "case=loss ombrel=$(field_of "$out" ip) loss=$(field_of "$out" loss) drops=${drops:-none}"
run ip netns exec "$R3" iptables -F OUTPUT

# r2 refuses to forward towards $net.9.0/24 and says the network is
# unreachable (a rejecting rule answers every probe; an unreachable route's
# answers are rate-limited by the kernel).
run ip -n "$R2" route add "$net.9.0/24" via "$net.3.2"
run ip netns exec "$R2" iptables -A FORWARD -d "$net.9.0/24" -j REJECT --reject-with icmp-net-unreachable
out=$(our_trace "$net.9.1") || fail "unreachable: $out"
theirs=$(ip netns exec "$C" traceroute -I -n -q 1 -w 1 "$net.9.1" 2>&1)
echo "case=unreachable ombrel=$(field_of "$out" ip) traceroute=$(traceroute_hops "$theirs" | tr ' ' ',')"

# The whole test, both ways. The server's resolver reads only its own hosts
# file: a name server on its loopback that is not there refuses at once.
S_etc=/etc/netns/$S
mkdir -p "$S_etc" || fail "cannot make $S_etc"
{
  echo "127.0.0.1 localhost"
  for k in 1 2 3; do
    echo "$net.$k.2 r$k-c.rt2.lab"
    echo "$net.$((k + 1)).1 r$k-s.rt2.lab"
  done
  echo "$net.1.1 client.rt2.lab"
  echo "$net.4.2 server.rt2.lab"
} >"$S_etc/hosts"
echo "nameserver 127.0.0.1" >"$S_etc/resolv.conf"
name_of() { awk -v a="$1" '$1 == a { print $2; found = 1 } END { if (!found) print "-" }' "$S_etc/hosts"; }
names_of() {
  local a out=()
  for a in ${1//,/ }; do out+=("$(name_of "$a")"); done
  (IFS=,; echo "${out[*]}")
}

t0=$(date +%s%N)
start_test_server "$server_bin" "$S" "$server" "$work" --capacity-port 8083 || fail "$LAB_ERROR"
helpers+=("$LAB_PID")
start_agent "$C" "$agent_bin" "$work" 32658 || fail "$LAB_ERROR"
helpers+=("$LAB_PID")
runs=$(ip netns exec "$C" timeout 90 node "$here/route_page.mjs" 32658 "$server:8080" 2>&1) || {
  echo "--- agent log ---"; tail -40 "$work/log.txt" 2>/dev/null
  echo "--- test server ---"; tail -20 "$work/server.log"
  fail "bidir: $runs"
}
theirs=$(ip netns exec "$S" traceroute -I -n -q 1 -w 1 "$net.1.1" 2>&1) || fail "bidir: traceroute: $theirs"
run_field() { awk -v d="dir=$1" -v k="$2" '$2 == d { for (i = 3; i <= NF; i++) { split($i, a, "="); if (a[1] == k) print a[2] } }' <<<"$runs"; }
from=$(run_field from hops) to=$(run_field to hops)
echo "wall case=bidir ms=$((($(date +%s%N) - t0) / 1000000))"
echo "case=bidir from=$from fromtraceroute=$(traceroute_hops "$theirs" | tr ' ' ',') fromnames=$(run_field from names) fromwant=$(names_of "$from") frommin=$(run_field from min) to=$to tonames=$(run_field to names) towant=$(names_of "$to") repids=$(run_field from repid),$(run_field to repid)"

echo "took_ms=$((($(date +%s%N) - started) / 1000000)) delay=$delay"
