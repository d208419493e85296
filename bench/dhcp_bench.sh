#!/bin/bash
# The DHCP engine beside nmap's broadcast-dhcp-discover script against the
# same dnsmasq in the same run: a client and a server namespace joined at
# layer 2 by a veth pair, made here and removed on every way out (skipped
# where namespaces cannot be made). For each run it prints the engine's time
# from start to a parsed offer, the whole process time of both clients and
# whether both report the same option codes. Figures only: never fails on
# timing.
#
#   bench/dhcp_bench.sh BUILD_DIR [RUNS] [NMAP_TIMEOUT_S]
set -u

BUILD=${1:?usage: $0 BUILD_DIR [RUNS] [NMAP_TIMEOUT_S]}
RUNS=${2:-5}
NMAP_TIMEOUT=${3:-1}
CLI_BIN=$BUILD/src/engine/dhcp/ombrel-dhcptest
[ -x "$CLI_BIN" ] || { echo "$CLI_BIN is not built"; exit 2; }
for tool in nmap dnsmasq ip; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 2; }
done

tag=$$
NS_S=dhcp-bs-$tag
NS_C=dhcp-bc-$tag
VS=dhbs$tag
VC=dhbc$tag
NET=10.67.$((tag % 250))
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  ip netns del "$NS_C" 2>/dev/null
  ip netns del "$NS_S" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

if ! out=$(ip netns add "$NS_S" 2>&1); then
  echo "SKIP: this machine cannot make network namespaces: $out"
  exit 0
fi
ip netns add "$NS_C" || exit 1
ip -n "$NS_S" link set lo up && ip -n "$NS_C" link set lo up || exit 1
ip link add "$VS" netns "$NS_S" type veth peer name "$VC" netns "$NS_C" || exit 1
ip -n "$NS_S" addr add "$NET.1/24" dev "$VS" || exit 1
# nmap's script sends only from an interface with an address; the engine
# needs none, so the address is there for nmap's sake.
ip -n "$NS_C" addr add "$NET.2/24" dev "$VC" || exit 1
ip -n "$NS_S" link set "$VS" up && ip -n "$NS_C" link set "$VC" up || exit 1
ip netns exec "$NS_S" dnsmasq --keep-in-foreground --log-facility=- --conf-file=/dev/null \
  --port=0 --no-ping --no-resolv --no-hosts --user=root --interface="$VS" --bind-interfaces \
  --dhcp-range="$NET.100,$NET.200,255.255.255.0,1h" \
  --dhcp-option=option:router,"$NET.1" --dhcp-option=option:dns-server,"$NET.53" \
  --dhcp-leasefile="$WORK/leases" --pid-file="$WORK/pid" >"$WORK/dnsmasq.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 1 50); do grep -q "DHCP, IP range" "$WORK/dnsmasq.log" && break; sleep 0.1; done

# nmap names the options; their codes, for the comparison.
nmap_codes() {
  awk -F': ' '/^\|/ {
      sub(/^\|[_ ]*/, "", $1)
      code = ""
      if ($1 == "DHCP Message Type") code = 53
      else if ($1 == "Server Identifier") code = 54
      else if ($1 == "IP Address Lease Time") code = 51
      else if ($1 == "Renewal Time Value") code = 58
      else if ($1 == "Rebinding Time Value") code = 59
      else if ($1 == "Subnet Mask") code = 1
      else if ($1 == "Broadcast Address") code = 28
      else if ($1 == "Domain Name Server") code = 6
      else if ($1 == "Router") code = 3
      else if ($1 == "Domain Name") code = 15
      else if ($1 == "Hostname") code = 12
      else if ($1 ~ /^Option/ || $1 ~ /^NTP/) code = "?"
      if (code != "") print code
    }' | sort -n | tr '\n' '+' | sed 's/+$//'
}

now_ms() { date +%s%3N; }
options=1+3+6+15+28+51+54
echo "engine_offer_ms engine_process_ms nmap_process_ms (script timeout ${NMAP_TIMEOUT}s) same_options"
engine_sum=0
nmap_sum=0
for run in $(seq 1 "$RUNS"); do
  t0=$(now_ms)
  line=$(ip netns exec "$NS_C" "$CLI_BIN" --iface "$VC" --options "$options" --retries 0 --wait 5)
  t1=$(now_ms)
  nmap_out=$(ip netns exec "$NS_C" nmap --script broadcast-dhcp-discover -e "$VC" \
    --script-args broadcast-dhcp-discover.timeout=${NMAP_TIMEOUT}s 2>&1)
  t2=$(now_ms)
  offer_ms=$(sed -n 's/.*wall_ms=\([0-9]*\).*/\1/p' <<<"$line")
  ours=$(sed -n 's/.*optsrecvd=\([^ ]*\).*/\1/p' <<<"$line" | tr '+' '\n' | sort -n | tr '\n' '+' | sed 's/+$//')
  theirs=$(nmap_codes <<<"$nmap_out")
  same=no
  [ -n "$ours" ] && [ "$ours" = "$theirs" ] && same=yes
  printf '%s %s %s %s (engine %s, nmap %s)\n' "${offer_ms:-?}" $((t1 - t0)) $((t2 - t1)) "$same" \
    "${ours:-none}" "${theirs:-none}"
  engine_sum=$((engine_sum + t1 - t0))
  nmap_sum=$((nmap_sum + t2 - t1))
done
echo "mean process ms: engine $((engine_sum / RUNS)), nmap $((nmap_sum / RUNS)); ratio nmap/engine $(awk -v a=$nmap_sum -v b=$engine_sum 'BEGIN { printf "%.1f", b ? a / b : 0 }')"
