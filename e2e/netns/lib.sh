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
# SERVER_IP port 5201) and the verdict on a measured rate; they read the
# caller's nominal (Kbit/s), SECONDS_PER_RUN and TOLERANCE.
#
# And what every lab starts in its namespaces, each waiting until its program
# listens (never a guessed pause), the pid in LAB_PID, the reason of a failure
# in LAB_ERROR:
#
#   wait_listening NS tcp|udp PORT [closed]
#   start_test_server BIN NS ADDR WORK [OPTION...]   HTTP 8080, download 8081, upload 8082
#   start_iperf3_server NS ADDR                   port 5201
#   start_agent NS AGENT_BIN WORK PORT            a copy in WORK, its log beside it
#   start_delay_helper NS WORK QUEUE DELAY_MS [JITTER_MS LOG_FILE TAG_OFFSET]

NS_SERVER=
NS_CLIENT=
NS_ROUTER=
LAB_PID=
LAB_ERROR=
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
  if ! start_delay_helper "$NS_ROUTER" "$work" 0 $((rtt / 2)); then
    SHAPED_LINK_NOTE="no delay: $LAB_ERROR"
    echo "note: $SHAPED_LINK_NOTE"
    return 0
  fi
  SHAPED_HELPERS+=("$LAB_PID")
  if ! out=$(ip netns exec "$NS_ROUTER" iptables -t mangle -A FORWARD -j NFQUEUE --queue-num 0 \
      --queue-bypass 2>&1); then
    SHAPED_LINK_NOTE="no delay: packets cannot be queued to user space (package iptables, kernel module nfnetlink_queue): $out"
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

# Kbit/s that iperf3 receives over the link in one direction. A single
# iperf3 run on a loaded machine can fall far short of the link (the delay
# queue in the router namespace shares the CPU with everything else), and a
# reference that is itself too low fails a correct measurement: a run below
# 90 % of the nominal rate is repeated, and the best run is the reference.
# A best run below REFERENCE_FLOOR of the nominal rate (or none at all) is no
# reference: measured against it a link at half its rate would pass. Then it
# prints nothing, says why on standard error and returns 1.
REFERENCE_FLOOR=0.8
reference_kbps() {
  local best= kbps attempt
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
  if [ -z "$best" ]; then
    echo "iperf3 gave no $1 rate in three runs" >&2
    return 1
  fi
  if awk -v b="$best" -v n="$nominal" -v f="$REFERENCE_FLOOR" 'BEGIN { exit !(b < n * f) }'; then
    echo "iperf3 moves at best $best Kbps $1, under $REFERENCE_FLOOR of the link's $nominal Kbps: this machine cannot load the link, and no rate can be judged against it" >&2
    return 1
  fi
  echo "$best"
}

# "ok" when bw lies within the tolerance of the reference.
judge() {
  awk -v b="${1:-0}" -v e="$2" -v t="$TOLERANCE" \
    'BEGIN { d = (b - e) / e; if (d < 0) d = -d; print (d <= t) ? "ok" : "FAIL" }'
}

wait_listening() {
  local flag=-t want=${4:-open} found _
  [ "$2" = udp ] && flag=-u
  for _ in $(seq 100); do
    found=$(ip netns exec "$1" ss -Hln "$flag" "sport = :$3" 2>/dev/null)
    if [ "$want" = closed ]; then [ -z "$found" ] && return 0; else [ -n "$found" ] && return 0; fi
    sleep 0.1
  done
  LAB_ERROR="$2 port $3 in $1 is not $want after 10 s"
  return 1
}

start_test_server() {
  local bin=$1 ns=$2 addr=$3 work=$4
  shift 4
  ip netns exec "$ns" ${RT[@]+"${RT[@]}"} "$bin" --addr "$addr" --http-port 8080 \
    --download-port 8081 --upload-port 8082 --data-dir "$work/data" "$@" >"$work/server.log" 2>&1 &
  LAB_PID=$!
  wait_listening "$ns" tcp 8080 || {
    LAB_ERROR="the test server does not answer: $(tail -3 "$work/server.log")"
    return 1
  }
}

start_iperf3_server() {
  ip netns exec "$1" iperf3 -s -B "$2" -p 5201 >/dev/null 2>&1 &
  LAB_PID=$!
  wait_listening "$1" tcp 5201 || { LAB_ERROR="iperf3 -s does not listen"; return 1; }
}

start_agent() {
  local ns=$1 bin=$2 work=$3 port=$4
  # The agent keeps its log beside its executable: a copy of its own.
  cp "$bin" "$work/ombrel" || { LAB_ERROR="cannot copy $bin"; return 1; }
  ip netns exec "$ns" ${RT[@]+"${RT[@]}"} "$work/ombrel" "-p$port" >"$work/agent.out" 2>&1 &
  LAB_PID=$!
  wait_listening "$ns" tcp "$port" || {
    LAB_ERROR="the agent does not listen: $(tail -3 "$work/agent.out")"
    return 1
  }
}

# Builds the netfilter queue helper once per WORK folder and starts it on
# QUEUE in namespace NS; it says "delaying queue" once its queue is bound.
start_delay_helper() {
  local ns=$1 work=$2 queue=$3
  shift 3
  local helper=$work/nfq_delay out=$work/nfq_delay.$queue.out _
  if [ ! -x "$helper" ] && ! cc -O2 -o "$helper" "$(dirname "${BASH_SOURCE[0]}")/nfq_delay.c" \
      -lnetfilter_queue -lnfnetlink 2>"$work/nfq_build.log"; then
    LAB_ERROR="the netfilter queue helper does not build (packages build-essential, libnetfilter-queue-dev): $(head -1 "$work/nfq_build.log")"
    return 1
  fi
  # Under the caller's real-time policy (RT) where it set one.
  ip netns exec "$ns" ${RT[@]+"${RT[@]}"} "$helper" "$queue" "$@" >"$out" 2>&1 &
  LAB_PID=$!
  for _ in $(seq 100); do
    grep -q '^delaying queue' "$out" && return 0
    kill -0 "$LAB_PID" 2>/dev/null || break
    sleep 0.05
  done
  LAB_ERROR="the netfilter queue helper did not start: $(head -1 "$out")"
  return 1
}

# firewall_port_lines < DOCUMENT
#   The ports of an `ombrel-cli firewall --json` document as lines
#   "open tcp 80" and "blocked udp 53", in the document's order; the first
#   line is "state STATE".
firewall_port_lines() {
  python3 -c '
import json, sys
doc = json.load(sys.stdin)
print("state", doc["state"], doc["error"] or "")
for r in doc["results"]:
    for verdict, key in (("open", "op"), ("blocked", "bp")):
        for item in filter(None, r["fields"].get(key, "").split(";")):
            port, proto = item.split(":")
            print(verdict, proto.lower(), port)
'
}
