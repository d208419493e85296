#!/bin/bash
# The VoIP stream figures over a link between network namespaces that this
# script creates: the reference test server in one, the engine's command-line
# driver in another, and a router between them that drops a random share of
# the stream packets (iptables statistic) and holds the voice line's surviving
# packets for a known delay plus a uniform jitter (the nfq_delay helper, which
# logs the time it held each one with its packet number). Two streams cross
# the router side by side, told apart by their packet size:
#   - a dense stream, PPS packets a second, for the loss: iperf3 -u with
#     160-byte datagrams at the same packet rate crosses the same router in
#     the same run under a drop rule of the same probability;
#   - one voice line, 50 packets a second of 172 bytes (G.711 at 20 ms with
#     its RTP header), delayed and jittered, for jitter, order and discards:
#     at 20 ms spacing, packets rarely leave the helper in the same
#     millisecond, so whole-millisecond arrival times keep the order it made.
#
#   voip_streams_link.sh BUILD_DIR [up|down] [PPS] [SECONDS] [LOSS_PERCENT] [DELAY_MS] [JITTER_MS]
#
# Checked: the dense stream's loss and iperf3's each within 0.2 points of the
# configured loss, and each stream's loss equal (within 0.05 points) to what
# its drop rule counted; the voice line's two jitter forms within 10 % of the
# same figures computed from the helper's log; its out-of-order count against
# the reordering the helper caused; its discards against the share of logged
# delays beyond the jitter buffer.
#
# Exit 0 pass, 1 fail (also when a tool or package of the lab is missing),
# 77 skipped (this machine refuses to make network namespaces).
set -u

BUILD=${1:?usage: $0 BUILD_DIR [up|down] [PPS] [SECONDS] [LOSS_PERCENT] [DELAY_MS] [JITTER_MS]}
DIRECTION=${2:-up}
# 20,000 packets at 0.5 % loss: the binomial standard deviation of the
# measured loss is sqrt(0.005 * 0.995 / 20000) = 0.05 points, so 0.2 points
# is four of them (a correct engine fails that check once in 15,000 runs),
# while a stream that lost or double-counted even 0.2 % of its packets shows.
PPS=${3:-1000}
SECONDS_=${4:-20}
LOSS=${5:-0.5}
DELAY=${6:-50}
JITTER=${7:-30}
SIZE=160
VOICE_PPS=50
VOICE_SIZE=172
# A jitter buffer shallower than the jitter: a known share of the voice
# line's packets are discards (a uniform +-30 ms strays beyond 24 ms from the
# mean for 20 % of them).
DISCARD_MS=$((JITTER * 4 / 5))
SERVER_BIN=$BUILD/testserver/ombrel-testserver
CLI_BIN=$BUILD/src/engine/voip/ombrel-voiptest
VOIP_PORT=9300
VOIP_DOWN_PORT=9301

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }
for bin in "$SERVER_BIN" "$CLI_BIN"; do
  [ -x "$bin" ] || fail "$bin is not built"
done
for tool in iperf3 iptables python3 cc; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/packages.txt)"
done
case $DIRECTION in up | down) ;; *) fail "direction must be up or down" ;; esac

started=$(date +%s.%N)
WORK=$(mktemp -d)
SERVER_PID=
IPERF_PID=
HELPER_PIDS=()
cleanup() {
  local pid
  for pid in $SERVER_PID $IPERF_PID "${HELPER_PIDS[@]}"; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  shaped_link_down
  # VOIP_LAB_KEEP=DIR keeps the logs and per-packet files for a closer look.
  [ -n "${VOIP_LAB_KEEP:-}" ] && cp -r "$WORK" "$VOIP_LAB_KEEP"
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

cc -O2 -o "$WORK/nfq_delay" "$(dirname "${BASH_SOURCE[0]}")/nfq_delay.c" -lnetfilter_queue \
  -lnfnetlink 2>"$WORK/nfq_build.log" ||
  fail "the delay helper does not build (build-essential, libnetfilter-queue-dev): $(head -3 "$WORK/nfq_build.log")"

# The helper, the server and the agent run under a real-time policy where the
# machine allows it: on a shared, busy machine an ordinary process can wait
# milliseconds for a core, which would add the scheduler's jitter to the
# link's and blur what the lab compares (the helper logs the time it really
# held each packet, but not the receiver's wait).
RT=()
chrt -f 10 true 2>/dev/null && RT=(chrt -f 10)

# A wide link: the rate never drops a packet, only the rules below do.
shaped_link_up vls 100 0 "$WORK"
case $? in
  0) ;;
  77) skip "this machine cannot make network namespaces: $SHAPED_LINK_ERROR" ;;
  *) fail "the link cannot be made: $SHAPED_LINK_ERROR" ;;
esac

ip netns exec "$NS_SERVER" "${RT[@]}" "$SERVER_BIN" --addr "$SERVER_IP" --http-port 8080 --download-port 8081 \
  --upload-port 8082 --voip-port $VOIP_PORT --voip-uploadport $VOIP_DOWN_PORT --voip-sipport 9302 \
  --data-dir "$WORK/data" >"$WORK/server.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 100); do
  ip netns exec "$NS_CLIENT" bash -c "exec 3<>/dev/tcp/$SERVER_IP/8080" 2>/dev/null && break
  sleep 0.1
done
ip netns exec "$NS_SERVER" iperf3 -s -B "$SERVER_IP" -p 5201 >/dev/null 2>&1 &
IPERF_PID=$!

# The stream's data packets only (type 3 in the first 16 bits of the UDP
# payload), so that session starts and report pages are neither lost nor
# delayed; the IP length (payload + 28) tells the two streams apart. The
# packet number is the payload word at 14 upstream, 18 downstream.
data_type='0>>22&0x3C@8>>16=3'
if [ "$DIRECTION" = up ]; then
  stream=(-p udp -d "$SERVER_IP" --dport $VOIP_PORT -m u32 --u32 "$data_type")
  tag_offset=14
else
  stream=(-p udp -s "$SERVER_IP" --sport $VOIP_DOWN_PORT -m u32 --u32 "$data_type")
  tag_offset=18
fi
dense=("${stream[@]}" -m length --length $((SIZE + 28)))
voice=("${stream[@]}" -m length --length $((VOICE_SIZE + 28)))
iperf_flow=(-p udp --dport 5201)
[ "$DIRECTION" = down ] && iperf_flow=(-p udp --sport 5201)
probability=$(awk -v l="$LOSS" 'BEGIN { printf "%.5f", l / 100 }')
R() { ip netns exec "$NS_ROUTER" iptables "$@"; }
# The drops come first, so the helper logs exactly the packets that arrive.
for flow in dense voice iperf; do
  case $flow in
    dense) match=("${dense[@]}") ;;
    voice) match=("${voice[@]}") ;;
    iperf) match=("${iperf_flow[@]}") ;;
  esac
  R -A FORWARD "${match[@]}" -m statistic --mode random --probability "$probability" \
    -m comment --comment $flow-drop -j DROP || fail "the random drop rule cannot be made (modules xt_statistic, xt_u32, xt_length)"
done
ip netns exec "$NS_ROUTER" "${RT[@]}" "$WORK/nfq_delay" 1 "$DELAY" "$JITTER" "$WORK/delays.log" $tag_offset \
  >"$WORK/helper.out" 2>&1 &
HELPER_PIDS+=($!)
sleep 0.2
kill -0 "${HELPER_PIDS[0]}" 2>/dev/null || fail "the delay helper ended at start: $(cat "$WORK/helper.out")"
# No bypass: should the helper die, the voice line loses everything and the lab fails.
R -A FORWARD "${voice[@]}" -j NFQUEUE --queue-num 1 ||
  fail "packets cannot be queued to user space (kernel module nfnetlink_queue)"

echo "link: $DIRECTION; loss $LOSS % on every stream; a dense stream of $PPS packets/s of $SIZE bytes beside iperf3 -u; a voice line of $VOICE_PPS packets/s of $VOICE_SIZE bytes delayed $DELAY ms +- $JITTER ms uniform, jitter buffer $DISCARD_MS ms; $SECONDS_ s each"
iperf_args=(-c "$SERVER_IP" -p 5201 -u -l $SIZE -b $((PPS * SIZE * 8)) -t "$SECONDS_" -J)
[ "$DIRECTION" = down ] && iperf_args+=(-R)
timeout $((SECONDS_ + 30)) ip netns exec "$NS_CLIENT" iperf3 "${iperf_args[@]}" >"$WORK/iperf.json" 2>&1 &
iperf_client=$!
agent() {  # name, pps, size
  timeout $((SECONDS_ + 90)) ip netns exec "$NS_CLIENT" "${RT[@]}" "$CLI_BIN" "$DIRECTION" \
    --server "$SERVER_IP:8080" --pps "$2" --seconds "$SECONDS_" --size "$3" --discard-ms $DISCARD_MS \
    --packets "$WORK/$1.packets" >"$WORK/$1.txt" 2>"$WORK/$1.err"
}
agent voice $VOICE_PPS $VOICE_SIZE &
voice_agent=$!
agent dense "$PPS" $SIZE
dense_rc=$?
wait $voice_agent
voice_rc=$?
wait $iperf_client
kill "${HELPER_PIDS[0]}" 2>/dev/null
wait "${HELPER_PIDS[0]}" 2>/dev/null
HELPER_PIDS=()
counter() { R -L FORWARD -v -x -n | awk -v c="$1" '$0 ~ "/\\* " c " \\*/" { print $1; exit }'; }
sed 's/^/  dense: /' "$WORK/dense.txt"
sed 's/^/  voice: /' "$WORK/voice.txt"
if [ $dense_rc != 0 ] || [ $voice_rc != 0 ]; then
  cat "$WORK/dense.err" "$WORK/voice.err"
  tail -20 "$WORK/server.log"
  fail "a stream did not complete"
fi

python3 - "$DIRECTION" "$WORK" "$LOSS" "$(counter dense-drop)" "$(counter voice-drop)" \
  "$(counter iperf-drop)" "$DISCARD_MS" <<'EOF'
import json, sys

direction, work = sys.argv[1:3]
loss_cfg = float(sys.argv[3])
dense_drops, voice_drops, iperf_drops = (int(v or 0) for v in sys.argv[4:7])
discard_ms = int(sys.argv[7])
failures = []

def figures(name):
    return {k.split('.', 1)[1]: int(v) for k, v in
            (line.strip().split('=', 1) for line in open(f'{work}/{name}.txt') if '=' in line)
            if k.startswith(direction + '.') and v.lstrip('-').isdigit()}

def check(name, ok, text):
    print(f'  {name}: {text}: {"ok" if ok else "FAIL"}')
    if not ok:
        failures.append(name)

dense, voice = figures('dense'), figures('voice')
n = dense['packets']
loss = dense['loss_pct100'] / 100
check('loss', abs(loss - loss_cfg) <= 0.2,
      f'{loss:.2f} % of {n} lost, configured {loss_cfg} % +- 0.2 points')
for name, f, drops in (('dense', dense, dense_drops), ('voice', voice, voice_drops)):
    lost = f['packets'] - f['received']
    check(f'{name} loss counted', abs(lost - drops) * 100 / f['packets'] <= 0.05,
          f'{lost} of {f["packets"]} lost, the drop rule dropped {drops} (+- 0.05 points)')

try:
    report = json.load(open(f'{work}/iperf.json'))['end']['sum']
    i_loss, i_lost, i_packets = report['lost_percent'], report['lost_packets'], report['packets']
    check('iperf3 loss', abs(i_loss - loss_cfg) <= 0.2,
          f'iperf3 -u lost {i_loss:.2f} % of {i_packets}, configured {loss_cfg} % +- 0.2 points')
    check('iperf3 loss counted', abs(i_lost - iperf_drops) * 100 / max(1, i_packets) <= 0.05,
          f'iperf3 lost {i_lost}, its drop rule dropped {iperf_drops}')
    print(f'  dense stream - iperf3: {loss - i_loss:+.2f} points')
except (OSError, ValueError, KeyError) as e:
    check('iperf3', False, f'no iperf3 result ({e}): {open(f"{work}/iperf.json").read()[:300]}')

n = voice['packets']
figure = lambda key: voice[key]
delays_file = f'{work}/delays.log'
voip_drops = voice_drops
# What the helper applied, per packet number (each logged once: the drop
# rule sits before it).
applied = {}
release = {}
for line in open(delays_file):
    index, tag, arrival_us, delay_us = map(int, line.split())
    if 0 <= tag < n:
        applied[tag] = delay_us / 1000
        release[tag] = arrival_us + delay_us
numbers = sorted(applied)
check('helper log', len(numbers) == n - voip_drops,
      f'{len(numbers)} delays logged for {n - voip_drops} packets past the drop rule')
if numbers:
    mean = sum(applied.values()) / len(numbers)
    deviation = sum(abs(d - mean) for d in applied.values()) / len(numbers)
    # The running estimator of RFC 3550 over the same packets in number order.
    j, j_sum, previous = 0.0, 0.0, applied[numbers[0]]
    for k in numbers:
        j += (abs(applied[k] - previous) - j) / 16
        previous = applied[k]
        j_sum += j
    rfc = j_sum / len(numbers)
    a_dev = figure('jitter_dev_avg10') / 10
    a_rfc = figure('jitter_rfc_avg10') / 10
    check('jitter (mean deviation)', abs(a_dev - deviation) <= 0.1 * deviation,
          f'{a_dev:.1f} ms, the helper applied {deviation:.2f} ms +- 10 %')
    check('jitter (RFC 3550)', abs(a_rfc - rfc) <= 0.1 * rfc,
          f'{a_rfc:.1f} ms, the helper applied {rfc:.2f} ms +- 10 %')
    # Discards: delays straying more than the buffer from the mean.
    beyond = sum(1 for d in applied.values() if abs(d - mean) > discard_ms)
    expected = beyond * 100 / n
    got = figure('discard_pct100') / 100
    check('discards', abs(got - expected) <= max(1.0, 0.1 * expected),
          f'{got:.2f} %, the helper delayed {expected:.2f} % of packets beyond {discard_ms} ms of the mean')

    # The order walk over the arrival order the helper made (arrivals in
    # microseconds; lost packets as gaps), against the agent's count. The
    # agent's arrivals are whole milliseconds, and a busy receiver stamps
    # packets that queued for it with one time, so packets that left the
    # helper apart can read as simultaneous, and so in order: the count is
    # bounded by the exact walk from above and by the walk over whole
    # milliseconds, less such ties, from below. What the agent does order
    # must be the helper's order.
    def out_of_order(times):
        counted, latest, in_run, pending = 0, 0, False, 0
        for t in times:
            if t is None:
                if in_run:
                    pending += 1
                continue
            if t < latest:
                counted += 1 + (pending if in_run else 0)
                in_run = True
            else:
                in_run, latest = False, t
            pending = 0
        return counted
    origin = min(release.values())
    exact = out_of_order([release[k] - origin if k in release else None for k in range(n)])
    coarse = min(out_of_order([(release[k] - origin + shift) // 1000 if k in release else None
                               for k in range(n)]) for shift in (0, 250, 500, 750))
    got_order = figure('out_of_order')
    check('order', coarse * 0.8 <= got_order <= exact * 1.1,
          f'{got_order} out of order, the helper reordered {coarse} (whole ms) to {exact} (exact)')
    arrivals = {}
    for line in open(f'{work}/voice.packets'):
        _, number, _, got = line.split()
        if int(got) >= 0 and int(number) in release:
            arrivals.setdefault(int(got), []).append(release[int(number)])
    groups = [arrivals[t] for t in sorted(arrivals)]
    crossed = sum(1 for a, b in zip(groups, groups[1:]) if max(a) > min(b))
    check('order kept', crossed == 0,
          f'{crossed} arrivals the agent orders against the helper\'s releases')
sys.exit(1 if failures else 0)
EOF
status=$?
awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "took %.1f s\n", b - a }'
exit $status
