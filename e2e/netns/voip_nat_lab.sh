#!/bin/bash
# STUN and SIP of the VoIP test through an address-translating router, in
# network namespaces that this script creates: a client, a router that
# masquerades the client behind its outside address, and a server.
#
#   voip_nat_lab.sh BUILD_DIR [PART...]
#
# Parts (all by default):
#   stun      coturn in the server namespace, once answering as it does by
#             default (XOR-MAPPED-ADDRESS and MAPPED-ADDRESS) and once with
#             --no-stun-backward-compatibility (XOR-MAPPED-ADDRESS only): the
#             engine's mapped address is the router's outside address both
#             times, and turnutils_stunclient reads the same address.
#   sip       the reference test server's SIP service over UDP and TCP, with
#             the kernel's SIP helper attached in the router and without it.
#   kamailio  kamailio as a registrar with digest authentication: it accepts
#             the engine's REGISTER, and the received/rport parameters it adds
#             to the Via do not read as a rewrite.
#
# Exit 0 pass, 1 fail (also when a tool or package of the lab is missing),
# 77 skipped (this machine refuses to make network namespaces).
set -u

BUILD=${1:?usage: $0 BUILD_DIR [stun] [sip] [kamailio]}
shift
PARTS=${*:-stun sip kamailio}
SERVER_BIN=$BUILD/testserver/ombrel-testserver
CLI_BIN=$BUILD/src/engine/voip/ombrel-voiptest
SIP_PORT=5060
KAMAILIO_PORT=5070

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }
[ -x "$CLI_BIN" ] || fail "$CLI_BIN is not built"
[ -x "$SERVER_BIN" ] || fail "$SERVER_BIN is not built"
for tool in iptables turnserver turnutils_stunclient kamailio; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/packages.txt: iptables, coturn, kamailio)"
done

started=$(date +%s.%N)
WORK=$(mktemp -d)
PIDS=()
# coturn takes its time to leave on SIGTERM; the next part must not find it
# still holding the port.
stop_pids() {
  local pid
  for pid in "${PIDS[@]}"; do
    kill "$pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  PIDS=()
}
cleanup() {
  stop_pids
  shaped_link_down
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

shaped_link_up vln 100 0 "$WORK"
case $? in
  0) ;;
  77) skip "this machine cannot make network namespaces: $SHAPED_LINK_ERROR" ;;
  *) fail "the link cannot be made: $SHAPED_LINK_ERROR" ;;
esac
# The router's address on the server's side, which the client hides behind.
OUTSIDE_IP=${SERVER_IP%.*}.254
R() { ip netns exec "$NS_ROUTER" iptables "$@"; }
R -t nat -A POSTROUTING -s "$CLIENT_IP" -d "$SERVER_IP" -j MASQUERADE ||
  fail "the router cannot masquerade (iptables nat)"
# Background processes are started with ip netns exec itself (never through
# a function, whose subshell would get the pid), so that stop_pids ends them.
C() { ip netns exec "$NS_CLIENT" "$@"; }
S() { ip netns exec "$NS_SERVER" "$@"; }

status=0
verdict() {  # name, condition text, 0/1
  if [ "$3" = 0 ]; then
    echo "  $1: $2: ok"
  else
    echo "  $1: $2: FAIL"
    status=1
  fi
}
value() { sed -n "s/^$1=//p" <<<"$2" | head -1; }

# Waits until a UDP STUN server answers turnutils_stunclient.
wait_stun() {
  for _ in $(seq 50); do
    C timeout 2 turnutils_stunclient -p "$1" "$SERVER_IP" 2>&1 | grep -q 'reflexive addr' && return 0
    sleep 0.1
  done
  return 1
}

part_stun() {
  local mode flags out mapped ref
  for mode in default xor-only; do
    flags=()
    [ "$mode" = xor-only ] && flags=(--no-stun-backward-compatibility)
    ip netns exec "$NS_SERVER" turnserver -n --no-cli --stun-only --no-tls --no-dtls -L "$SERVER_IP" -p 3478 \
      --db "$WORK/turndb-$mode" --pidfile "$WORK/turn-$mode.pid" --log-file stdout --simple-log \
      "${flags[@]}" >"$WORK/turn-$mode.log" 2>&1 &
    PIDS+=($!)
    wait_stun 3478 || { verdict "stun $mode" "coturn answers" 1; tail -5 "$WORK/turn-$mode.log"; stop_pids; continue; }
    out=$(C "$CLI_BIN" stun --host "$SERVER_IP" --port 3478 --timeout-ms 3000)
    verdict "stun $mode" "the driver completed" $?
    echo "  stun $mode: $(tr '\n' ' ' <<<"$out")"
    mapped=$(value stun.mapped "$out")
    verdict "stun $mode" "mapped ${mapped:-nothing}, router outside $OUTSIDE_IP" \
      "$([ "${mapped%:*}" = "$OUTSIDE_IP" ]; echo $?)"
    ref=$(C timeout 5 turnutils_stunclient -p 3478 "$SERVER_IP" 2>&1 |
      sed -n 's/.*UDP reflexive addr: *\([0-9.]*\):.*/\1/p' | head -1)
    verdict "stun $mode" "turnutils_stunclient reads ${ref:-nothing}" \
      "$([ "$ref" = "$OUTSIDE_IP" ]; echo $?)"
    # Which attributes coturn answered with, so that the two runs are known
    # to differ as intended.
    attrs=$(C python3 - "$SERVER_IP" <<'PY'
import os, socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
tid = os.urandom(12)
s.sendto(struct.pack('!HHI', 1, 0, 0x2112A442) + tid, (sys.argv[1], 3478))
d = s.recv(1000)
at, names = 20, []
while at + 4 <= len(d):
    kind, length = struct.unpack('!HH', d[at:at + 4])
    names.append({1: 'MAPPED-ADDRESS', 0x20: 'XOR-MAPPED-ADDRESS'}.get(kind, hex(kind)))
    at += 4 + (length + 3) // 4 * 4
print(' '.join(names))
PY
)
    echo "  stun $mode: coturn answers with $attrs"
    if [ "$mode" = default ]; then
      verdict "stun $mode" "both address attributes" "$(grep -q ' MAPPED-ADDRESS' <<<" $attrs" && grep -q XOR-MAPPED <<<"$attrs"; echo $?)"
    else
      verdict "stun $mode" "XOR-MAPPED-ADDRESS only" "$(! grep -q ' MAPPED-ADDRESS' <<<" $attrs" && grep -q XOR-MAPPED <<<"$attrs"; echo $?)"
    fi
    stop_pids
  done
}

# The reference test server, its SIP service on the usual SIP port (where a
# SIP helper looks by default, though the CT rule below names it anyway).
start_server() {
  start_test_server "$SERVER_BIN" "$NS_SERVER" "$SERVER_IP" "$WORK" --voip-port 9500 \
    --voip-uploadport 9501 --voip-sipport $SIP_PORT
  local rc=$?
  PIDS+=("$LAB_PID")
  return $rc
}

# The kernel's SIP helper on the router, or none. It rewrites over TCP the
# SDP's o= and c= lines (the Via and Contact carry the SIP port, not the
# source port, so it leaves them); over UDP it sends the answers to the port
# the Via names, so the first exchange goes unanswered and the engine asks
# again with its own port in the Via: either way the verdict is "Y".
sip_helper() {
  R -t raw -F PREROUTING
  [ "$1" = on ] || return 0
  local proto
  for proto in udp tcp; do
    R -t raw -A PREROUTING -p $proto -d "$SERVER_IP" --dport $SIP_PORT -j CT --helper sip ||
      return 1
  done
}

part_sip() {
  start_server || { verdict sip "the test server starts" 1; return; }
  local helper transport out alg want
  for helper in off on; do
    sip_helper $helper || { verdict sip "the SIP helper can be attached (nf_conntrack_sip)" 1; return; }
    for transport in udp tcp; do
      out=$(C timeout 60 "$CLI_BIN" sip --server "$SERVER_IP:8080" --$transport --timeout-ms 2000)
      verdict "sip $transport helper $helper" "the driver completed" $?
      echo "  sip $transport, helper $helper: $(tr '\n' ' ' <<<"$out")"
      alg=$(value sip.alg "$out")
      want=N
      [ $helper = on ] && want=Y
      verdict "sip $transport helper $helper" "ALG ${alg:-nothing}, expected $want" \
        "$([ "$alg" = $want ]; echo $?)"
      # Without the helper every request is answered; with it over UDP the
      # answers come once the Via names the socket's own port.
      verdict "sip $transport helper $helper" "register, invite and bye answered" \
        "$(for m in register invite bye; do v=$(value sip.${m}_ms "$out"); [ "${v:--1}" -ge 0 ] || exit 1; done; echo 0)"
    done
  done
  sip_helper off
  stop_pids
}

part_kamailio() {
  mkdir -p "$WORK/kamailio"
  cat >"$WORK/kamailio.cfg" <<CFG
#!KAMAILIO
debug=2
log_stderror=yes
children=1
tcp_children=1
listen=udp:$SERVER_IP:$KAMAILIO_PORT
listen=tcp:$SERVER_IP:$KAMAILIO_PORT
auto_aliases=no
mpath="/usr/lib/x86_64-linux-gnu/kamailio/modules/"
loadmodule "tm.so"
loadmodule "sl.so"
loadmodule "pv.so"
loadmodule "maxfwd.so"
loadmodule "textops.so"
loadmodule "siputils.so"
loadmodule "usrloc.so"
loadmodule "registrar.so"
loadmodule "auth.so"
loadmodule "xlog.so"
modparam("usrloc", "db_mode", 0)
request_route {
  if (!mf_process_maxfwd_header("10")) { sl_send_reply("483", "Too Many Hops"); exit; }
  if (!is_method("REGISTER")) { sl_send_reply("405", "Method Not Allowed"); exit; }
  if (!pv_proxy_authenticate("\$td", "marigold", "0")) {
    xlog("L_NOTICE", "challenge \$rm from \$si:\$sp via \$hdr(Via)\n");
    proxy_challenge("\$td", "0");
    exit;
  }
  xlog("L_NOTICE", "registered \$fU from \$si:\$sp via \$hdr(Via)\n");
  if (!save("location")) sl_reply_error();
}
CFG
  ip netns exec "$NS_SERVER" kamailio -f "$WORK/kamailio.cfg" -DD -E -Y "$WORK/kamailio" -P "$WORK/kamailio/pid" -w "$WORK/kamailio" \
    >"$WORK/kamailio.log" 2>&1 &
  PIDS+=($!)
  local up=0 transport out alg ms
  wait_listening "$NS_SERVER" tcp $KAMAILIO_PORT || up=1
  verdict kamailio "it listens" $up
  [ $up = 0 ] || { tail -5 "$WORK/kamailio.log"; stop_pids; return; }
  for transport in udp tcp; do
    out=$(C timeout 30 "$CLI_BIN" sip --host "$SERVER_IP" --port $KAMAILIO_PORT --$transport \
      --methods register --timeout-ms 2000)
    verdict "kamailio $transport" "the driver completed" $?
    echo "  kamailio $transport: $(tr '\n' ' ' <<<"$out")"
    ms=$(value sip.register_ms "$out")
    alg=$(value sip.alg "$out")
    verdict "kamailio $transport" "REGISTER accepted after its digest challenge in ${ms:--1} ms" \
      "$([ "${ms:--1}" -ge 0 ]; echo $?)"
    verdict "kamailio $transport" "ALG ${alg:-nothing} with received/rport added, expected N" \
      "$([ "$alg" = N ]; echo $?)"
  done
  # It sees the client at the router's address, so its answers carry
  # received= and rport= in their Via: the very parameters the engine's
  # comparison must look past.
  local via
  via=$(C python3 - "$SERVER_IP" $KAMAILIO_PORT "$CLIENT_IP" <<'PY'
import socket, sys
server, port, me = sys.argv[1], int(sys.argv[2]), sys.argv[3]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
s.connect((server, port))
s.send((f'REGISTER sip:{server} SIP/2.0\r\nVia: SIP/2.0/UDP {me}:{port};branch=z9hG4bKlab;rport\r\n'
        f'From: <sip:test@{server}>;tag=1\r\nTo: <sip:test@{server}>\r\nCall-ID: lab\r\n'
        'CSeq: 1 REGISTER\r\nMax-Forwards: 20\r\nContent-Length: 0\r\n\r\n').encode())
answer = s.recv(4000).decode(errors='replace')
print(next((l for l in answer.split('\r\n') if l.lower().startswith('via:')), 'no Via'))
PY
)
  echo "  kamailio answers with $via"
  verdict kamailio "its Via carries received= and rport=" \
    "$(grep -q "received=$OUTSIDE_IP" <<<"$via" && grep -q 'rport=[0-9]' <<<"$via"; echo $?)"
  local seen
  seen=$(grep -c "registered test from $OUTSIDE_IP:" "$WORK/kamailio.log")
  verdict kamailio "$seen registrations from the router's address $OUTSIDE_IP" \
    "$([ "$seen" -ge 2 ]; echo $?)"
  grep -E "challenge|registered" "$WORK/kamailio.log" | sed 's/^/    /' | head -4
  stop_pids
}

for part in $PARTS; do
  echo "part: $part"
  case $part in
    stun) part_stun ;;
    sip) part_sip ;;
    kamailio) part_kamailio ;;
    *) fail "unknown part $part" ;;
  esac
done
awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "took %.1f s\n", b - a }'
exit $status
