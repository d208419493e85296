#!/bin/bash
# The VoIP stream engine on a lab link against the truth the link applied and
# against iperf3 -u in the same run. A router namespace between a client and a
# server namespace (made here; the bench ends where they cannot be made) drops
# a random share of each flow's packets (iptables statistic) and holds the
# rest for a delay plus a uniform jitter (e2e/netns/nfq_delay.c, one helper per
# flow, each logging every packet it held with its arrival time). Prints:
#   - loss: the agent's, iperf3's, the configured share and what each drop
#     rule counted;
#   - jitter: the agent's RFC 3550 and mean-deviation figures, iperf3's (RFC
#     3550 on its own time stamps) and both computed from the helper's log;
#   - upstream pacing: each packet's kernel time stamp as it leaves the
#     client's interface (a packet socket in the client namespace) against
#     its due time (n x 1e6 / pps us after the first, relative to the median
#     offset), 50th and 99th percentile of the error, for the agent and for
#     iperf3 sending the same packet rate;
#   - MOS: the engine's (both jitter forms) against the ITU-T G.107 E-model
#     for G.711 with packet loss concealment at the link's delay, jitter
#     (taken into a jitter buffer of twice its size) and loss.
# Figures and ratios only: never fails on timing.
#
#   bench/voip_bench.sh BUILD_DIR [SECONDS] [PPS] [LOSS_PERCENT] [DELAY_MS] [JITTER_MS]
set -u

BUILD=${1:?usage: $0 BUILD_DIR [SECONDS] [PPS] [LOSS_PERCENT] [DELAY_MS] [JITTER_MS]}
SECS=${2:-20}
PPS=${3:-1000}
LOSS=${4:-1}
DELAY=${5:-40}
JITTER=${6:-10}
SIZE=160
SERVER_BIN=$BUILD/testserver/ombrel-testserver
CLI_BIN=$BUILD/src/engine/voip/ombrel-voiptest
for bin in "$SERVER_BIN" "$CLI_BIN"; do
  [ -x "$bin" ] || { echo "$bin is not built"; exit 2; }
done
for tool in iperf3 iptables python3 cc; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 2; }
done
LIB=$(dirname "${BASH_SOURCE[0]}")/../e2e/netns
source "$LIB/lib.sh"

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

# As in the lab: a real-time policy where the machine allows it, so that the
# scheduler of a busy machine adds as little as it can to what is measured.
RT=()
chrt -f 10 true 2>/dev/null && RT=(chrt -f 10)
cc -O2 -o "$WORK/nfq_delay" "$LIB/nfq_delay.c" -lnetfilter_queue -lnfnetlink ||
  { echo "the delay helper does not build"; exit 2; }
shaped_link_up vlb 100 0 "$WORK" router
rc=$?
[ $rc = 0 ] || { echo "no lab link (${SHAPED_LINK_ERROR}); nothing to measure"; exit $((rc == 77 ? 0 : 1)); }

ip netns exec "$NS_SERVER" "${RT[@]}" "$SERVER_BIN" --addr "$SERVER_IP" --http-port 8080 --download-port 8081 \
  --upload-port 8082 --voip-port 9400 --voip-uploadport 9401 --voip-sipport 9402 \
  --data-dir "$WORK/data" >"$WORK/server.log" 2>&1 &
PIDS+=($!)
ip netns exec "$NS_SERVER" iperf3 -s -B "$SERVER_IP" -p 5201 >/dev/null 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do
  ip netns exec "$NS_CLIENT" bash -c "exec 3<>/dev/tcp/$SERVER_IP/8080" 2>/dev/null && break
  sleep 0.1
done

R() { ip netns exec "$NS_ROUTER" iptables "$@"; }
probability=$(awk -v l="$LOSS" 'BEGIN { printf "%.5f", l / 100 }')
voip=(-p udp -d "$SERVER_IP" --dport 9400 -m u32 --u32 '0>>22&0x3C@8>>16=3')
iperf=(-p udp -d "$SERVER_IP" --dport 5201)
R -A FORWARD "${voip[@]}" -m statistic --mode random --probability "$probability" -m comment --comment voip-drop -j DROP
R -A FORWARD "${iperf[@]}" -m statistic --mode random --probability "$probability" -m comment --comment iperf-drop -j DROP
# The agent's packet number is the payload word at 14; iperf3's counter at 8.
ip netns exec "$NS_ROUTER" "${RT[@]}" "$WORK/nfq_delay" 1 "$DELAY" "$JITTER" "$WORK/voip.log" 14 >/dev/null 2>&1 &
PIDS+=($!)
ip netns exec "$NS_ROUTER" "${RT[@]}" "$WORK/nfq_delay" 2 "$DELAY" "$JITTER" "$WORK/iperf.log" 8 >/dev/null 2>&1 &
PIDS+=($!)
# Packet sockets see each datagram as it leaves, stamped by the kernel.
ip netns exec "$NS_CLIENT" "${RT[@]}" python3 - "$SERVER_IP" "$WORK/sent.log" <<'PY' &
import signal, socket, struct, sys
SO_TIMESTAMPNS = getattr(socket, 'SO_TIMESTAMPNS', 35)  # Linux
server = socket.inet_aton(sys.argv[1])
out = open(sys.argv[2], 'w')
signal.signal(signal.SIGTERM, lambda *_: (out.close(), sys.exit(0)))
# Outgoing packets reach only the sockets of every protocol (ETH_P_ALL).
s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(3))
s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
while True:
    data, ancillary, _, address = s.recvmsg(256, 64)
    if address[2] != socket.PACKET_OUTGOING or len(data) < 28 or data[0] >> 4 != 4 or data[9] != 17 \
            or data[16:20] != server:
        continue
    at = (data[0] & 15) * 4
    port = struct.unpack('!H', data[at + 2:at + 4])[0]
    payload = data[at + 8:]
    ns = next((struct.unpack('@qq', d[:16]) for l, t, d in ancillary if t == SO_TIMESTAMPNS), None)
    if ns is None:
        continue
    stamp = ns[0] * 1000000 + ns[1] // 1000
    if port == 9400 and len(payload) >= 18 and payload[:2] == b'\x00\x03':
        out.write(f'voip {struct.unpack("!I", payload[14:18])[0]} {stamp}\n')
    elif port == 5201 and len(payload) >= 12:
        out.write(f'iperf {struct.unpack("!I", payload[8:12])[0]} {stamp}\n')
PY
PIDS+=($!)
sleep 0.5
R -A FORWARD "${voip[@]}" -j NFQUEUE --queue-num 1
R -A FORWARD "${iperf[@]}" -j NFQUEUE --queue-num 2

echo "link: upstream $PPS packets/s of $SIZE bytes for $SECS s; loss $LOSS %, delay $DELAY ms +- $JITTER ms uniform"
timeout $((SECS + 30)) ip netns exec "$NS_CLIENT" iperf3 -c "$SERVER_IP" -p 5201 -u -l $SIZE \
  -b $((PPS * SIZE * 8)) -t "$SECS" -J >"$WORK/iperf.json" 2>&1 &
iperf_client=$!
timeout $((SECS + 90)) ip netns exec "$NS_CLIENT" "${RT[@]}" "$CLI_BIN" up --server "$SERVER_IP:8080" --pps "$PPS" \
  --seconds "$SECS" --size $SIZE >"$WORK/agent.txt" 2>&1
wait $iperf_client
counter() { R -L FORWARD -v -x -n | awk -v c="$1" '$0 ~ "/\\* " c " \\*/" { print $1; exit }'; }
voip_drops=$(counter voip-drop)
iperf_drops=$(counter iperf-drop)
# The helpers write their logs out when they stop.
for pid in "${PIDS[@]:2}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
PIDS=("${PIDS[@]:0:2}")

python3 - "$WORK" "$PPS" "$LOSS" "$DELAY" "${voip_drops:-0}" "${iperf_drops:-0}" <<'EOF'
import json, sys

work, pps, loss_cfg, delay_cfg = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
voip_drops, iperf_drops = int(sys.argv[5]), int(sys.argv[6])
agent = dict(l.strip().split('=', 1) for l in open(f'{work}/agent.txt') if '=' in l)
if agent.get('up.outcome') != 'completed':
    print('the agent did not complete:', open(f'{work}/agent.txt').read())
    sys.exit(0)
a = lambda k: int(agent['up.' + k])
try:
    ip = json.load(open(f'{work}/iperf.json'))['end']['sum']
except (OSError, ValueError, KeyError):
    ip = None

def log(name):
    rows = [tuple(map(int, l.split())) for l in open(f'{work}/{name}.log')]
    return {tag: (arrival, delay) for _, tag, arrival, delay in rows if tag >= 0}

def rfc3550(values):
    j, total, prev = 0.0, 0.0, values[0]
    for v in values:
        j += (abs(v - prev) - j) / 16
        prev = v
        total += j
    return total / len(values)

def ratio(x, y):
    return f'{x / y:.3f}' if y else '-'

sent = {'voip': {}, 'iperf': {}}
for line in open(f'{work}/sent.log'):
    flow, tag, stamp = line.split()
    sent[flow].setdefault(int(tag), int(stamp))

def pacing(stamps):
    # Each departure against its due time, relative to the median offset.
    first = min(stamps)
    errors = [stamps[t] - (t - first) * 1000000 // pps for t in stamps]
    errors.sort()
    mid = errors[len(errors) // 2]
    dev = sorted(abs(e - mid) for e in errors)
    return dev[len(dev) // 2], dev[min(len(dev) - 1, len(dev) * 99 // 100)]

v = log('voip')
i = log('iperf')
n = a('packets')
truth_delays = [v[k][1] / 1000 for k in sorted(v)]
mean = sum(truth_delays) / len(truth_delays)
truth_dev = sum(abs(d - mean) for d in truth_delays) / len(truth_delays)
truth_rfc = rfc3550(truth_delays)
agent_loss = a('loss_pct100') / 100
print(f'loss:   agent {agent_loss:.2f} %  configured {loss_cfg:.2f} %  drop rule {voip_drops * 100 / n:.2f} %'
      + (f'  iperf3 {ip["lost_percent"]:.2f} % (its drop rule {iperf_drops * 100 / max(1, ip["packets"]):.2f} %)'
         f'  agent - iperf3 {agent_loss - ip["lost_percent"]:+.2f} points' if ip else '  iperf3 -'))
agent_rfc, agent_dev = a('jitter_rfc_avg10') / 10, a('jitter_dev_avg10') / 10
print(f'jitter RFC 3550: agent {agent_rfc:.2f} ms  applied {truth_rfc:.2f} ms  ratio {ratio(agent_rfc, truth_rfc)}'
      + (f'  iperf3 {ip["jitter_ms"]:.2f} ms  agent/iperf3 {ratio(agent_rfc, ip["jitter_ms"])}' if ip else ''))
print(f'jitter mean deviation: agent {agent_dev:.2f} ms  applied {truth_dev:.2f} ms  ratio {ratio(agent_dev, truth_dev)}')
if sent['voip'] and sent['iperf']:
    p50, p99 = pacing(sent['voip'])
    q50, q99 = pacing(sent['iperf'])
    print(f'pacing error: agent p50 {p50} us p99 {p99} us   iperf3 p50 {q50} us p99 {q99} us   '
          f'p99 agent/iperf3 {ratio(p99, q99)}')

# ITU-T G.107 E-model, G.711 with PLC (Ie 0, Bpl 25.1), random loss.
def emodel(one_way_ms, loss_pct):
    d = one_way_ms
    i_d = 0.024 * d + (0.11 * (d - 177.3) if d > 177.3 else 0)
    i_e = 95 * loss_pct / (loss_pct + 25.1)
    r = 93.2 - i_d - i_e
    if r < 0:
        return 1.0, r
    if r > 100:
        return 4.5, r
    return 1 + 0.035 * r + 7e-6 * r * (r - 60) * (100 - r), r

mos_model, r = emodel(delay_cfg + 2 * truth_rfc, agent_loss)
for form in ('rfc', 'dev'):
    m = a(f'mos_{form}10') / 10
    print(f'MOS ({form} jitter): engine {m:.1f}  E-model {mos_model:.2f} (R {r:.1f})  ratio {ratio(m, mos_model)}')
EOF
