# Shared by the shaped-link test and the speed benchmark: a veth pair between
# two network namespaces made here, a token bucket on each side's egress and,
# where the kernel's netfilter queue is there, a fixed delay on each side's
# ingress.
#
#   shaped_link_up PREFIX RATE_MBIT RTT_MS WORK_DIR   (returns 77 when it cannot)
#   shaped_link_down
#
# Sets NS_SERVER, NS_CLIENT, SERVER_IP, CLIENT_IP and LINK_DELAY_MS (the
# round-trip delay actually added: 0 when no delay could be made).

NS_SERVER=
NS_CLIENT=
SHAPED_HELPERS=()

shaped_link_up() {
  local prefix=$1 rate=$2 rtt=$3 work=$4
  local tag=$$
  NS_SERVER=$prefix-s-$tag
  NS_CLIENT=$prefix-c-$tag
  local veth_server=${prefix:0:4}s$tag veth_client=${prefix:0:4}c$tag
  local net=10.$((200 + tag % 50)).$((tag % 250))
  SERVER_IP=$net.1
  CLIENT_IP=$net.2
  LINK_DELAY_MS=0
  ip netns add "$NS_SERVER" 2>/dev/null || { NS_SERVER=; NS_CLIENT=; return 77; }
  ip netns add "$NS_CLIENT" 2>/dev/null || { NS_CLIENT=; return 77; }
  ip link add "$veth_server" netns "$NS_SERVER" type veth peer name "$veth_client" \
    netns "$NS_CLIENT" 2>/dev/null || return 77
  ip -n "$NS_SERVER" addr add "$SERVER_IP/24" dev "$veth_server"
  ip -n "$NS_CLIENT" addr add "$CLIENT_IP/24" dev "$veth_client"
  local ns
  for ns in "$NS_SERVER" "$NS_CLIENT"; do ip -n "$ns" link set lo up; done
  ip -n "$NS_SERVER" link set "$veth_server" up
  ip -n "$NS_CLIENT" link set "$veth_client" up
  # The bucket sits on each sender's egress: the server's for downloads, the
  # client's for uploads. Its queue may hold 100 ms of data.
  local pair
  for pair in "$NS_SERVER $veth_server" "$NS_CLIENT $veth_client"; do
    set -- $pair
    ip netns exec "$1" tc qdisc add dev "$2" root tbf rate "${rate}mbit" burst 64kb \
      latency 100ms 2>/dev/null || return 77
  done

  [ "$rtt" -gt 0 ] || return 0
  # Half the round trip on each side's ingress, through a queue helper; the
  # "bypass" flag lets packets through should the helper be gone. Ingress,
  # because a packet held on the sender's side still counts against its
  # socket's small-queue budget and would throttle the sender far below the
  # link rate; once across the veth it belongs to nobody.
  local helper=$work/nfq_delay
  if ! cc -O2 -o "$helper" "$(dirname "${BASH_SOURCE[0]}")/nfq_delay.c" -lnetfilter_queue \
      -lnfnetlink 2>"$work/nfq_build.log"; then
    echo "note: no delay (the netfilter queue helper does not build: $(head -1 "$work/nfq_build.log"))"
    return 0
  fi
  for pair in "$NS_SERVER $veth_server" "$NS_CLIENT $veth_client"; do
    set -- $pair
    ip netns exec "$1" "$helper" 0 $((rtt / 2)) >"$work/nfq_$1.log" 2>&1 &
    SHAPED_HELPERS+=($!)
    sleep 0.2
    if ! ip netns exec "$1" iptables -t mangle -A PREROUTING -i "$2" -j NFQUEUE --queue-num 0 \
        --queue-bypass 2>>"$work/nfq_build.log"; then
      echo "note: no delay (packets cannot be queued to user space here)"
      return 0
    fi
  done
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
  NS_SERVER=
  NS_CLIENT=
}
