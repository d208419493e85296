# Shared by the shaped-link test and the speed benchmark: a client and a
# server namespace joined through a router namespace, all made here; a token
# bucket on each sender's veth egress and, where the kernel's netfilter queue
# is there, a fixed delay in the router.
#
#   shaped_link_up PREFIX RATE_MBIT RTT_MS WORK_DIR [BOTTLENECK [QUEUE_MS]]
#   shaped_link_down
#
# BOTTLENECK "sender" (the default) puts the bucket on each sender's own
# egress, where it pushes back on the sending socket: TCP sees a slow line,
# but UDP is never dropped there. "router" puts it on the router's egress
# towards each receiver with a queue of QUEUE_MS (20 by default) at the
# rate, so datagrams above the rate wait there up to that long and are then
# dropped, as on a real line with that buffer.
#
# shaped_link_up returns 0 when the link is up, 77 only when this machine
# refuses to make a network namespace at all (not root, no permission, no
# kernel support), and 1 when a part of the link that the project's packages
# provide could not be made: a missing tool or module is a broken lab, not a
# machine that cannot run the test. The reason is in SHAPED_LINK_ERROR.
#
# Sets NS_SERVER, NS_CLIENT, SERVER_IP, CLIENT_IP and LINK_DELAY_MS (the
# round-trip delay actually added: 0 when no delay could be made, with the
# reason in SHAPED_LINK_NOTE; callers that need the delay check it).
#
#   reference_kbps download|upload
#   judge BW REFERENCE
#
# The reference rate of the link from iperf3 (its server already listening on
# SERVER_IP port 5201 as IPERF_PID) and the verdict on a measured rate; they
# read the caller's IPERF_PID, nominal (Kbit/s), SECONDS_PER_RUN and TOLERANCE.

NS_SERVER=
NS_CLIENT=
NS_ROUTER=
SHAPED_HELPERS=()
SHAPED_LINK_ERROR=
SHAPED_LINK_NOTE=

# Runs a command; on failure records what failed with its own words.
_shaped_run() {
  local out
  if ! out=$("$@" 2>&1); then
    SHAPED_LINK_ERROR="$* failed: ${out:-no message}"
    return 1
  fi
}

shaped_link_up() {
  local prefix=$1 rate=$2 rtt=$3 work=$4 bottleneck=${5:-sender} queue_ms=${6:-20}
  local tag=$$
  NS_SERVER=$prefix-s-$tag
  NS_ROUTER=$prefix-r-$tag
  NS_CLIENT=$prefix-c-$tag
  local p=${prefix:0:4}
  local veth_server=${p}s$tag veth_router_s=${p}rs$tag veth_router_c=${p}rc$tag veth_client=${p}c$tag
  local server_net=10.$((200 + tag % 50)).$((tag % 250)) client_net=10.$((150 + tag % 50)).$((tag % 250))
  SERVER_IP=$server_net.1
  CLIENT_IP=$client_net.1
  LINK_DELAY_MS=0
  SHAPED_LINK_ERROR=
  SHAPED_LINK_NOTE=
  local tool
  for tool in ip tc; do
    command -v "$tool" >/dev/null || { SHAPED_LINK_ERROR="$tool is missing (package iproute2)"; return 1; }
  done
  local ns out
  for ns in "$NS_SERVER" "$NS_ROUTER" "$NS_CLIENT"; do
    if ! out=$(ip netns add "$ns" 2>&1); then
      SHAPED_LINK_ERROR="ip netns add refused: ${out:-no message}"
      return 77
    fi
    _shaped_run ip -n "$ns" link set lo up || return 1
  done
  _shaped_run ip link add "$veth_server" netns "$NS_SERVER" type veth peer name "$veth_router_s" \
    netns "$NS_ROUTER" || return 1
  _shaped_run ip link add "$veth_client" netns "$NS_CLIENT" type veth peer name "$veth_router_c" \
    netns "$NS_ROUTER" || return 1
  _shaped_run ip -n "$NS_SERVER" addr add "$SERVER_IP/24" dev "$veth_server" || return 1
  _shaped_run ip -n "$NS_ROUTER" addr add "$server_net.254/24" dev "$veth_router_s" || return 1
  _shaped_run ip -n "$NS_ROUTER" addr add "$client_net.254/24" dev "$veth_router_c" || return 1
  _shaped_run ip -n "$NS_CLIENT" addr add "$CLIENT_IP/24" dev "$veth_client" || return 1
  _shaped_run ip -n "$NS_SERVER" link set "$veth_server" up || return 1
  _shaped_run ip -n "$NS_ROUTER" link set "$veth_router_s" up || return 1
  _shaped_run ip -n "$NS_ROUTER" link set "$veth_router_c" up || return 1
  _shaped_run ip -n "$NS_CLIENT" link set "$veth_client" up || return 1
  _shaped_run ip -n "$NS_SERVER" route add default via "$server_net.254" || return 1
  _shaped_run ip -n "$NS_CLIENT" route add default via "$client_net.254" || return 1
  _shaped_run ip netns exec "$NS_ROUTER" sysctl -qw net.ipv4.ip_forward=1 || return 1
  # Loss-based congestion control, as on most desktops and servers: the rate
  # then settles at what the bucket lets through.
  for ns in "$NS_SERVER" "$NS_CLIENT"; do
    ip netns exec "$ns" sysctl -qw net.ipv4.tcp_congestion_control=cubic 2>/dev/null
  done
  # The bucket sits on each sender's egress: the server's for downloads, the
  # client's for uploads. Its queue may hold 100 ms of data.
  local pair
  if [ "$bottleneck" = router ]; then
    for pair in "$NS_ROUTER $veth_router_c" "$NS_ROUTER $veth_router_s"; do
      set -- $pair
      _shaped_run ip netns exec "$1" tc qdisc add dev "$2" root tbf rate "${rate}mbit" burst 32kb \
        latency "${queue_ms}ms" || return 1
    done
  else
    for pair in "$NS_SERVER $veth_server" "$NS_CLIENT $veth_client"; do
      set -- $pair
      _shaped_run ip netns exec "$1" tc qdisc add dev "$2" root tbf rate "${rate}mbit" burst 64kb \
        latency 100ms || return 1
    done
  fi

  [ "$rtt" -gt 0 ] || return 0
  # The delay lives in the router, between the two hosts: a packet held there
  # belongs to neither endpoint, so neither TCP stack nor its time stamps see
  # anything but a longer path. Each direction waits half the round trip. The
  # "bypass" flag lets packets through should the helper be gone.
  local helper=$work/nfq_delay
  if ! cc -O2 -o "$helper" "$(dirname "${BASH_SOURCE[0]}")/nfq_delay.c" -lnetfilter_queue \
      -lnfnetlink 2>"$work/nfq_build.log"; then
    SHAPED_LINK_NOTE="no delay: the netfilter queue helper does not build (packages build-essential, libnetfilter-queue-dev): $(head -1 "$work/nfq_build.log")"
    echo "note: $SHAPED_LINK_NOTE"
    return 0
  fi
  ip netns exec "$NS_ROUTER" "$helper" 0 $((rtt / 2)) >"$work/nfq_router.log" 2>&1 &
  SHAPED_HELPERS+=($!)
  sleep 0.2
  # With the bypass flag a helper that died at start would let every packet
  # through undelayed while the link claimed its delay.
  if ! kill -0 "$!" 2>/dev/null; then
    SHAPED_LINK_NOTE="no delay: the netfilter queue helper ended at start: $(head -1 "$work/nfq_router.log")"
    echo "note: $SHAPED_LINK_NOTE"
    return 0
  fi
  if ! ip netns exec "$NS_ROUTER" iptables -t mangle -A FORWARD -j NFQUEUE --queue-num 0 \
      --queue-bypass 2>>"$work/nfq_build.log"; then
    SHAPED_LINK_NOTE="no delay: packets cannot be queued to user space (package iptables, kernel module nfnetlink_queue): $(tail -1 "$work/nfq_build.log")"
    echo "note: $SHAPED_LINK_NOTE"
    return 0
  fi
  LINK_DELAY_MS=$rtt
  return 0
}

shaped_link_down() {
  local pid
  for pid in "${SHAPED_HELPERS[@]}"; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  SHAPED_HELPERS=()
  [ -n "$NS_SERVER" ] && ip netns del "$NS_SERVER" 2>/dev/null
  [ -n "$NS_CLIENT" ] && ip netns del "$NS_CLIENT" 2>/dev/null
  [ -n "$NS_ROUTER" ] && ip netns del "$NS_ROUTER" 2>/dev/null
  NS_SERVER=
  NS_CLIENT=
  NS_ROUTER=
}

# Kbit/s that iperf3 receives over the link in one direction, or the nominal
# payload rate when iperf3 fails. A single iperf3 run on a loaded machine can
# fall far short of the link (the delay queue in the router namespace shares
# the CPU with everything else), and a reference that is itself too low fails
# a correct measurement: a run below 90 % of the nominal rate is repeated, and
# the best run is the reference.
reference_kbps() {
  local best= kbps attempt
  [ -n "$IPERF_PID" ] || { echo "$nominal"; return; }
  local flags=(-c "$SERVER_IP" -p 5201 -t "$SECONDS_PER_RUN" -O 1 -f k)
  [ "$1" = download ] && flags+=(-R)
  for attempt in 1 2 3; do
    kbps=$(timeout $((SECONDS_PER_RUN + 20)) ip netns exec "$NS_CLIENT" iperf3 "${flags[@]}" 2>/dev/null |
      awk '/receiver/ { for (i = 2; i <= NF; i++) if ($i == "Kbits/sec") printf "%d", $(i - 1) }')
    [ -n "$kbps" ] || continue
    echo "  iperf3 $1 run $attempt: $kbps Kbps" >&2
    if [ -z "$best" ] || [ "$kbps" -gt "$best" ]; then best=$kbps; fi
    [ "$best" -ge $((nominal * 9 / 10)) ] && break
  done
  echo "${best:-$nominal}"
}

# "ok" when bw lies within the tolerance of the reference.
judge() {
  awk -v b="${1:-0}" -v e="$2" -v t="$TOLERANCE" \
    'BEGIN { d = (b - e) / e; if (d < 0) d = -d; print (d <= t) ? "ok" : "FAIL" }'
}
