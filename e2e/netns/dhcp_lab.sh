#!/bin/bash
# The DHCP lab: a server namespace and a client namespace joined at layer 2 by
# one veth pair, made here and removed on every way out. The client namespace
# has no address and no route, as a machine before its first lease.
#
#   dhcp_lab.sh BINARY_DIR SCENARIO
#
# Scenarios: dnsmasq, dhcpd (a real server answers), agent (a page asks the
# real agent, with dnsmasq answering), cli (ombrel-cli asks, dnsmasq answers), none (nothing answers),
# hostile (a scripted sender answers with what must be ignored, then with an
# offer), junk (the same sender, never with an offer), norights (the client
# runs without the capabilities the client port needs).
#
# Prints the engine's result line as "RESULT <line>" (the agent scenario: the
# page's messages and the stored report as "PAGE <json>"). Exits 0 when every check
# of the scenario held, 77 only when this machine refuses to make a network
# namespace at all, 1 otherwise with the reason on standard error.

set -u
binary_dir=$1
scenario=$2
here=$(cd "$(dirname "$0")" && pwd)
client=$binary_dir/src/engine/dhcp/ombrel-dhcptest
# The client port is opened by the helper, as the agent has it opened; the
# "none" scenario opens it in the client itself.
helper=$binary_dir/src/shell/ombrel-dhcp-helper
peer=$here/dhcp_peer.py

tag=$$
ns_server=dhcp-s-$tag
ns_client=dhcp-c-$tag
veth_server=dhcps$tag
veth_client=dhcpc$tag
net=10.66.$((tag % 250))
work=$(mktemp -d /tmp/dhcp-lab.XXXXXX)
pids=()

cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  ip netns del "$ns_client" 2>/dev/null
  ip netns del "$ns_server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() {
  echo "FAIL ($scenario): $*" >&2
  [ -f "$work/server.log" ] && sed 's/^/server: /' "$work/server.log" >&2
  exit 1
}

run() {
  local out
  out=$("$@" 2>&1) || fail "$* failed: ${out:-no message}"
}

if [ "$scenario" != cli ]; then
  [ -x "$client" ] || fail "$client is missing (build the ombrel-dhcptest target)"
  [ -x "$helper" ] || fail "$helper is missing (build the ombrel-dhcp-helper target)"
fi
for tool in ip python3 setpriv; do
  command -v "$tool" >/dev/null || fail "$tool is missing"
done
if ! out=$(ip netns add "$ns_server" 2>&1); then
  echo "SKIP: this machine cannot make network namespaces: ip netns add refused: $out"
  exit 77
fi
run ip netns add "$ns_client"
run ip -n "$ns_server" link set lo up
run ip -n "$ns_client" link set lo up
run ip link add "$veth_server" netns "$ns_server" type veth peer name "$veth_client" netns "$ns_client"
run ip -n "$ns_server" addr add "$net.1/24" dev "$veth_server"
run ip -n "$ns_server" link set "$veth_server" up
run ip -n "$ns_client" link set "$veth_client" up

# Starts a background command in a namespace and waits until its first output
# line (or its log file) says it is ready.
start_in() {
  local ns=$1 ready=$2
  shift 2
  ip netns exec "$ns" "$@" >"$work/server.log" 2>&1 &
  pids+=($!)
  local i
  for i in $(seq 1 100); do
    grep -q "$ready" "$work/server.log" 2>/dev/null && return 0
    kill -0 "${pids[-1]}" 2>/dev/null || fail "$1 ended before it was ready"
    sleep 0.1
  done
  fail "$* was not ready within 10 s"
}

# The offer as the wire carried it, read beside the engine.
start_sniffer() {
  ip netns exec "$ns_client" timeout 30 python3 "$peer" sniff "$veth_client" 25 "$work/sniffed" \
    >"$work/sniff.log" 2>&1 &
  pids+=($!)
  local i
  for i in $(seq 1 50); do
    grep -q sniffing "$work/sniff.log" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "the sniffer did not start: $(cat "$work/sniff.log")"
}

client_run() {
  ip netns exec "$ns_client" timeout 60 "$@" >"$work/client.out" 2>&1
  client_rc=$?
  result=$(grep '^state=' "$work/client.out")
  echo "RESULT $result"
  grep '^failure=' "$work/client.out"
}

field() {
  sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$result"
}

in_range() {
  local address=$1 low=$2 high=$3
  [[ $address == "$net".* ]] || return 1
  local last=${address##*.}
  ((last >= low && last <= high))
}

start_dnsmasq() {
  command -v dnsmasq >/dev/null || fail "dnsmasq is missing (package dnsmasq)"
  start_in "$ns_server" "DHCP, IP range" dnsmasq --keep-in-foreground --log-facility=- \
    --conf-file=/dev/null --port=0 --no-ping --no-resolv --no-hosts --user=root \
    --interface="$veth_server" --bind-interfaces \
    --dhcp-range="$net.$low,$net.$high,255.255.255.0,1h" \
    --dhcp-option=option:router,"$net.1" --dhcp-option=option:dns-server,"$net.53" \
    --dhcp-leasefile="$work/leases" --pid-file="$work/dnsmasq.pid"
}

options=1+3+6+15+28+51+54
case $scenario in
  dnsmasq | dhcpd)
    if [ "$scenario" = dnsmasq ]; then
      low=100 high=150
      start_dnsmasq
      flags=()
    else
      low=160 high=180
      command -v dhcpd >/dev/null || fail "dhcpd is missing (package isc-dhcp-server)"
      cat >"$work/dhcpd.conf" <<CONF
default-lease-time 600;
max-lease-time 1200;
authoritative;
subnet $net.0 netmask 255.255.255.0 {
  range $net.$low $net.$high;
  option routers $net.1;
  option domain-name-servers $net.53;
}
CONF
      : >"$work/dhcpd.leases"
      start_in "$ns_server" "Sending on" dhcpd -4 -f -d -cf "$work/dhcpd.conf" \
        -lf "$work/dhcpd.leases" -pf "$work/dhcpd.pid" "$veth_server"
      # Named here; the dnsmasq run finds the interface by itself.
      flags=(--iface "$veth_client")
    fi
    start_sniffer
    client_run "$client" --options "$options" --retries 2 --wait 4 --helper "$helper" --echo "${flags[@]}"
    grep -q "^DHCP client port through ombrel-dhcp-helper$" "$work/client.out" ||
      fail "the port was not opened through the helper: $(cat "$work/client.out")"
    [ "$client_rc" = 0 ] || fail "the client did not complete: $(cat "$work/client.out")"
    [ "$(field offer)" = 1 ] || fail "no offer: $result"
    in_range "$(field address)" "$low" "$high" || fail "offered $(field address), not in $net.$low-$high"
    [ "$(field optsreq)" = "$options" ] || fail "requested $(field optsreq), asked for $options"
    for i in $(seq 1 50); do [ -s "$work/sniffed" ] && break; sleep 0.1; done
    sniffed=$(cat "$work/sniffed" 2>/dev/null)
    [ -n "$sniffed" ] || fail "the sniffer saw no offer: $(cat "$work/sniff.log")"
    [ "$(field optsrecvd)" = "$sniffed" ] || fail "received $(field optsrecvd), the wire carried $sniffed"
    # The router and the name server the server was told to hand out.
    [[ "+$sniffed+" == *+3+* && "+$sniffed+" == *+6+* ]] || fail "router or DNS option missing: $sniffed"
    ;;
  none)
    client_run "$client" --options "$options" --retries 1 --wait 2 --echo
    [ "$client_rc" = 0 ] || fail "the client did not complete: $(cat "$work/client.out")"
    [ "$(field offer)" = 0 ] || fail "an offer without a server: $result"
    grep -q "^DHCP server not detected$" "$work/client.out" || fail "no \"DHCP server not detected\""
    grep -q "^DHCP client port opened by this process, without ombrel-dhcp-helper$" "$work/client.out" ||
      fail "the client did not open the port itself"
    [ "$(grep -c "DHCP discover sent" "$work/client.out")" = 2 ] || fail "not two DISCOVERs"
    wall=$(field wall_ms)
    ((wall >= 4000 && wall < 6000)) || fail "gave up after $wall ms, not 2 x 2 s"
    ;;
  hostile | junk)
    valid=0
    [ "$scenario" = hostile ] && valid=1
    start_in "$ns_server" listening python3 "$peer" hostile "$veth_server" "$valid"
    client_run "$client" --retries 0 --wait 3 --iface "$veth_client" --helper "$helper" --echo
    [ "$client_rc" = 0 ] || fail "the client did not complete: $(cat "$work/client.out")"
    grep -q "DHCP response not for us" "$work/client.out" || fail "the foreign or short answers were not seen"
    grep -q "option running past its end" "$work/client.out" || fail "the overlong option was not seen"
    if [ "$valid" = 1 ]; then
      [ "$(field offer)" = 1 ] || fail "the offer after the junk was not taken: $result"
      [ "$(field address)" = 10.66.0.99 ] || fail "offered $(field address)"
      [ "$(field optsrecvd)" = "53+54+1+51" ] || fail "received $(field optsrecvd)"
    else
      [ "$(field offer)" = 0 ] || fail "junk taken as an offer: $result"
      wall=$(field wall_ms)
      ((wall >= 3000 && wall < 4500)) || fail "the wait ended after $wall ms, not at 3 s"
    fi
    ;;
  agent)
    # The whole road: a page asks the real agent, which posts its report to
    # the reference test server; both run on the client namespace's loopback.
    low=100 high=150
    for v in OMBREL_BIN OMBREL_TESTSERVER_BIN; do
      [ -x "${!v:-}" ] || fail "$v does not name a built binary"
    done
    command -v node >/dev/null || fail "node is missing"
    start_dnsmasq
    page=$(ip netns exec "$ns_client" timeout 90 node "$here/dhcp_page.mjs" "$veth_client" "$options" 2>"$work/page.err") ||
      fail "the page run failed: $(cat "$work/page.err")"
    echo "PAGE $page"
    ;;
  cli)
    # ombrel-cli in the client namespace, with dnsmasq answering: its JSON
    # document is printed as "CLI <json>" for the test to check.
    low=100 high=150
    cli_bin=$binary_dir/src/cli/ombrel-cli
    [ -x "$cli_bin" ] || fail "$cli_bin is missing (build the ombrel-cli target)"
    start_dnsmasq
    doc=$(ip netns exec "$ns_client" timeout 60 "$cli_bin" dhcp --interface "$veth_client" \
      --options "$options" --retries 2 --wait 4 --json 2>"$work/cli.err")
    cli_rc=$?
    [ -z "$(cat "$work/cli.err")" ] || fail "ombrel-cli wrote to standard error: $(cat "$work/cli.err")"
    [ "$cli_rc" = 0 ] || fail "ombrel-cli ended with $cli_rc: $doc"
    echo "CLI $(tr -d '\n' <<<"$doc")"
    ;;
  norights)
    # The helper started by a process without the rights has none either.
    client_run setpriv --inh-caps=-all --bounding-set=-net_bind_service,-net_raw -- \
      "$client" --iface "$veth_client" --retries 0 --wait 1 --helper "$helper"
    [ "$(field state)" = 8 ] || fail "not failed: $result"
    [ "$(field error)" = -6 ] || fail "error $(field error), not -6"
    grep -q "^failure=DHCP: the DHCP client port 68 needs root or the capabilities CAP_NET_BIND_SERVICE and CAP_NET_RAW" \
      "$work/client.out" || fail "no clear message: $(cat "$work/client.out")"
    ;;
  *)
    fail "unknown scenario $scenario"
    ;;
esac
echo "PASS $scenario"
