#!/bin/bash
# The VoIP test's stream figures on an impaired line, through the real agent
# and the page protocol: the reference test server in one network namespace,
# the agent and pages that ask it for tests in another, and a router between
# them, all made here, that drops a random share of the stream packets
# (iptables statistic, one counting rule for each stream and direction) and
# holds every surviving stream packet for a known delay plus a uniform jitter
# (the nfq_delay helper, one queue for each stream and direction, which logs
# the time it held each packet with its packet number). Two tests run side by
# side, each both ways at once, told apart by their packet size:
#   - a dense line, PPS packets a second of 160 bytes, its jitter as the mean
#     deviation of the delays; iperf3 -u at the same packet rate crosses the
#     same router each way in the same run, under drop rules of the same
#     probability;
#   - a voice line, 50 packets a second of 172 bytes (G.711 at 20 ms with its
#     RTP header), its jitter by the RFC 3550 estimator: at 20 ms spacing
#     packets rarely leave the helper in the same millisecond, so
#     whole-millisecond arrival times keep the order it made.
#
#   voip_streams_link.sh BUILD_DIR [PPS] [SECONDS] [LOSS_PERCENT] [DELAY_MS] [JITTER_MS]
#
# Checked for each line and direction, on what the page was sent and on the
# report the test server stored: the packets lost are exactly those the
# direction's drop rule dropped, and the loss figures say so; the jitter lies
# within 10 % of the same figure computed from the delays the helper applied
# (and for the dense line each packet's delay within 2 ms of the applied one);
# the discards match the share of applied delays beyond the jitter buffer;
# the dense line's loss lies within 0.2 points of the configured loss; for the
# voice line the out-of-order count and the arrival order against what the
# helper released. iperf3's loss agrees with its rules' counts.
#
# Exit 0 pass, 1 fail (also when a tool or package of the lab is missing),
# 77 skipped (this machine refuses to make network namespaces).
set -u

BUILD=${1:?usage: $0 BUILD_DIR [PPS] [SECONDS] [LOSS_PERCENT] [DELAY_MS] [JITTER_MS]}
# 20,000 packets at 0.5 % loss: the binomial standard deviation of the
# measured loss is sqrt(0.005 * 0.995 / 20000) = 0.05 points, so 0.2 points
# is four of them (a correct lab fails that check once in 15,000 runs).
PPS=${2:-1000}
SECONDS_=${3:-20}
LOSS=${4:-0.5}
DELAY=${5:-50}
JITTER=${6:-30}
SIZE=160
VOICE_PPS=50
VOICE_SIZE=172
# A jitter buffer shallower than the jitter: a known share of the packets are
# discards (a uniform +-30 ms strays beyond 24 ms from the mean for 20 % of
# them).
DISCARD_MS=$((JITTER * 4 / 5))
SERVER_BIN=$BUILD/testserver/ombrel-testserver
AGENT_BIN=$BUILD/src/shell/ombrel
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
AGENT_PORT=32658
VOIP_PORT=9300
VOIP_DOWN_PORT=9301

source "$HERE/lib.sh"

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }
for bin in "$SERVER_BIN" "$AGENT_BIN"; do
  [ -x "$bin" ] || fail "$bin is not built"
done
for tool in iperf3 iptables python3 cc node; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/packages.txt)"
done
[ -d "$HERE/../node_modules/ws" ] || fail "the e2e packages are missing: run npm ci in e2e/"

started=$(date +%s.%N)
WORK=$(mktemp -d)
PIDS=()
HELPER_PIDS=()
stop() {
  local pid
  for pid in "$@"; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
}
cleanup() {
  stop "${PIDS[@]}" "${HELPER_PIDS[@]}"
  shaped_link_down
  # VOIP_LAB_KEEP=DIR keeps the logs, the pages' answers and the helpers'
  # per-packet logs for a closer look.
  [ -n "${VOIP_LAB_KEEP:-}" ] && cp -r "$WORK" "$VOIP_LAB_KEEP"
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# The helpers, the server and the agent run under a real-time policy where
# the machine allows it: on a shared, busy machine an ordinary process can
# wait milliseconds for a core, which would add the scheduler's jitter to the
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

# The lab reads each report whole (its packet detail is in the raw body), as
# the operator: the client's address is listed.
start_test_server "$SERVER_BIN" "$NS_SERVER" "$SERVER_IP" "$WORK" --voip-port $VOIP_PORT \
  --voip-uploadport $VOIP_DOWN_PORT --voip-sipport 9302 --admin-from "$CLIENT_IP" || fail "$LAB_ERROR"
PIDS+=("$LAB_PID")
start_agent "$NS_CLIENT" "$AGENT_BIN" "$WORK" "$AGENT_PORT" || fail "$LAB_ERROR"
PIDS+=("$LAB_PID")
# iperf3 each way at once: a server of its own for each direction.
for port in 5201 5202; do
  ip netns exec "$NS_SERVER" iperf3 -s -B "$SERVER_IP" -p $port >/dev/null 2>&1 &
  PIDS+=($!)
  wait_listening "$NS_SERVER" tcp $port || fail "iperf3: $LAB_ERROR"
done

# The streams' data packets only (type 3 in the first 16 bits of the UDP
# payload), so that session starts and report pages are neither lost nor
# delayed; the IP length (payload + 28) tells the two lines apart. The packet
# number is the payload word at 14 upstream, 18 downstream.
data_type='0>>22&0x3C@8>>16=3'
probability=$(awk -v l="$LOSS" 'BEGIN { printf "%.5f", l / 100 }')
R() { ip netns exec "$NS_ROUTER" iptables "$@"; }
queue=1
for direction in up down; do
  if [ $direction = up ]; then
    stream=(-p udp -d "$SERVER_IP" --dport $VOIP_PORT -m u32 --u32 "$data_type")
    tag_offset=14
    iperf_flow=(-p udp --dport 5201)
  else
    stream=(-p udp -s "$SERVER_IP" --sport $VOIP_DOWN_PORT -m u32 --u32 "$data_type")
    tag_offset=18
    iperf_flow=(-p udp --sport 5202)
  fi
  R -A FORWARD "${iperf_flow[@]}" -m statistic --mode random --probability "$probability" \
    -m comment --comment iperf-$direction-drop -j DROP || fail "the iperf3 drop rule cannot be made"
  for line in dense voice; do
    size=$SIZE
    [ $line = voice ] && size=$VOICE_SIZE
    match=("${stream[@]}" -m length --length $((size + 28)))
    # The drops come first, so the helper logs exactly the packets that pass.
    R -A FORWARD "${match[@]}" -m statistic --mode random --probability "$probability" \
      -m comment --comment $line-$direction-drop -j DROP ||
      fail "the random drop rule cannot be made (modules xt_statistic, xt_u32, xt_length)"
    start_delay_helper "$NS_ROUTER" "$WORK" $queue "$DELAY" "$JITTER" "$WORK/delays-$line-$direction.log" \
      $tag_offset || fail "$LAB_ERROR"
    HELPER_PIDS+=("$LAB_PID")
    # No bypass: should the helper die, its stream loses everything and the lab fails.
    R -A FORWARD "${match[@]}" -j NFQUEUE --queue-num $queue ||
      fail "packets cannot be queued to user space (kernel module nfnetlink_queue)"
    queue=$((queue + 1))
  done
done

echo "link: loss $LOSS % on every stream both ways; a dense line of $PPS packets/s of $SIZE bytes beside iperf3 -u, and a voice line of $VOICE_PPS packets/s of $VOICE_SIZE bytes; each delayed $DELAY ms +- $JITTER ms uniform, jitter buffer $DISCARD_MS ms; $SECONDS_ s"
iperf() {  # port, extra flag
  timeout $((SECONDS_ + 30)) ip netns exec "$NS_CLIENT" iperf3 -c "$SERVER_IP" -p "$1" -u -l $SIZE \
    -b $((PPS * SIZE * 8)) -t "$SECONDS_" -J "${@:2}"
}
iperf 5201 >"$WORK/iperf-up.json" 2>&1 &
iperf_up=$!
iperf 5202 -R >"$WORK/iperf-down.json" 2>&1 &
iperf_down=$!
timeout $((SECONDS_ + 120)) ip netns exec "$NS_CLIENT" node "$HERE/voip_page.mjs" "$AGENT_PORT" \
  "$SERVER_IP:8080" "$SECONDS_" "$DISCARD_MS" dense:"$PPS":$SIZE:dev voice:$VOICE_PPS:$VOICE_SIZE:rfc \
  >"$WORK/pages.json" 2>"$WORK/pages.err"
pages_rc=$?
wait $iperf_up
wait $iperf_down
# The helpers write their logs out as they end.
stop "${HELPER_PIDS[@]}"
HELPER_PIDS=()
if [ $pages_rc != 0 ]; then
  cat "$WORK/pages.json" "$WORK/pages.err"
  echo "--- agent log ---"
  tail -30 "$WORK/log.txt" 2>/dev/null
  echo "--- test server ---"
  tail -20 "$WORK/server.log"
  fail "the tests did not complete"
fi
R -L FORWARD -v -x -n >"$WORK/counters.txt"

python3 - "$WORK" "$LOSS" "$DISCARD_MS" <<'EOF'
import json, re, sys

work = sys.argv[1]
loss_cfg = float(sys.argv[2])
discard_ms = int(sys.argv[3])
failures = []

def check(name, ok, text):
    print(f'  {name}: {text}: {"ok" if ok else "FAIL"}')
    if not ok:
        failures.append(name)

drops = {}
for line in open(f'{work}/counters.txt'):
    found = re.search(r'/\* (\S+)-drop \*/', line)
    if found:
        drops[found.group(1)] = int(line.split()[0])

tests = {}
for line in open(f'{work}/pages.json'):
    t = json.loads(line)
    tests[t['name']] = t

# Per direction: the page's keys (its prefix and per-packet delay list) and
# the stored report's.
KEYS = {'up': ('up', 'jdu', 'voip.', 'detail.jtr', 'detail.loss', 'Upload'),
        'down': ('dw', 'jdd', 'voip.d', 'detail.djtr', 'detail.dloss', 'Download')}

def listed(text):
    return [v for v in text.split(',') if v != '']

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

for name, form in (('dense', 'dev'), ('voice', 'rfc')):
    t = tests.get(name)
    if t is None:
        check(name, False, 'no answer from its page')
        continue
    result, fields, raw = t['result'], t['report']['fields'], t['report']['raw_body']
    for direction, (p, jlist, rp, rjtr, rloss, table) in KEYS.items():
        tag = f'{name} {direction}'
        delays = listed(result.get(jlist, ''))
        n = len(delays)
        dropped = drops.get(f'{name}-{direction}', -1)
        lost_page = sum(1 for v in delays if v == '-')
        lost_report = sum(1 for v in listed(fields.get(rloss, '')) if v == 'y')
        check(f'{tag} loss counted', lost_page == dropped and lost_report == dropped,
              f'the page lists {lost_page} of {n} lost, the report {lost_report}, the drop rule dropped {dropped}')
        share = lost_page * 100 / max(n, 1)
        page_loss = float(result.get(f'{p}loss', 'nan'))
        report_loss = float(fields.get(f'{rp}loss', 'nan'))
        check(f'{tag} loss figures', abs(page_loss - share) <= 0.05 + 1e-9 and abs(report_loss - share) <= 0.005 + 1e-9,
              f'page {page_loss} %, report {report_loss} %, {share:.3f} % lost')
        if name == 'dense':
            check(f'{tag} loss', abs(share - loss_cfg) <= 0.2,
                  f'{share:.2f} % lost, configured {loss_cfg} % +- 0.2 points')

        # What the helper applied, per packet number (each logged once: the
        # drop rule sits before it).
        applied, release = {}, {}
        for line in open(f'{work}/delays-{name}-{direction}.log'):
            _, number, arrival_us, held_us = map(int, line.split())
            if 0 <= number < n:
                applied[number] = held_us / 1000
                release[number] = arrival_us + held_us
        numbers = sorted(applied)
        check(f'{tag} helper log', len(numbers) == n - dropped,
              f'{len(numbers)} delays logged for {n - dropped} packets past the drop rule')
        if not numbers:
            continue
        mean = sum(applied.values()) / len(numbers)
        if form == 'dev':
            want = sum(abs(d - mean) for d in applied.values()) / len(numbers)
        else:
            j, j_sum, previous = 0.0, 0.0, applied[numbers[0]]
            for k in numbers:
                j += (abs(applied[k] - previous) - j) / 16
                previous = applied[k]
                j_sum += j
            want = j_sum / len(numbers)
        page_jitter = float(result.get(f'{p}avgjit', 'nan'))
        report_jitter = float(fields.get(f'{rp}jitter', 'nan'))
        check(f'{tag} jitter ({form})', abs(page_jitter - want) <= 0.1 * want and abs(report_jitter - page_jitter) <= 0.05 + 1e-9,
              f'page {page_jitter} ms, report {report_jitter} ms, the helper applied {want:.2f} ms +- 10 %')
        if form == 'dev':
            # Each packet's deviation from the mean delay, as the page lists it,
            # against the deviation the helper applied to it.
            close = sum(1 for k in numbers if delays[k] != '-' and abs(float(delays[k]) - (applied[k] - mean)) <= 2)
            check(f'{tag} delay of each packet', close >= 0.98 * len(numbers),
                  f'{close} of {len(numbers)} within 2 ms of the applied delay (98 % needed)')
        beyond = sum(1 for d in applied.values() if abs(d - mean) > discard_ms)
        expected = beyond * 100 / n
        got = float(result.get(f'{p}disc', 'nan'))
        check(f'{tag} discards', abs(got - expected) <= max(1.0, 0.1 * expected),
              f'{got} %, the helper delayed {expected:.2f} % of packets beyond {discard_ms} ms of the mean')
        if name != 'voice':
            continue
        # The order walk over the arrival order the helper made (arrivals in
        # microseconds; lost packets as gaps), against the agent's count. The
        # agent's arrivals are whole milliseconds, and a busy receiver stamps
        # packets that queued for it with one time, so packets that left the
        # helper apart can read as simultaneous, and so in order: the count is
        # bounded by the exact walk from above and by the walk over whole
        # milliseconds, less such ties, from below. What the agent does order
        # must be the helper's order.
        origin = min(release.values())
        exact = out_of_order([release[k] - origin if k in release else None for k in range(n)])
        coarse = min(out_of_order([(release[k] - origin + shift) // 1000 if k in release else None
                                   for k in range(n)]) for shift in (0, 250, 500, 750))
        got_order = round(n * (100 - float(fields.get(f'{rp}order', 'nan'))) / 100)
        check(f'{tag} order', coarse * 0.8 <= got_order <= exact * 1.1,
              f'{got_order} out of order, the helper reordered {coarse} (whole ms) to {exact} (exact)')
        rows = raw[raw.find(f'\n{table} Voip packet detail\n'):].split('\n')[3:]
        arrivals = {}
        for row in rows:
            cells = row.split()
            if len(cells) != 3 or not cells[0].isdigit():
                break
            if cells[2] != '-' and int(cells[0]) in release:
                arrivals.setdefault(int(cells[2]), []).append(release[int(cells[0])])
        groups = [arrivals[t] for t in sorted(arrivals)]
        crossed = sum(1 for a, b in zip(groups, groups[1:]) if max(a) > min(b))
        check(f'{tag} order kept', len(arrivals) > 0 and crossed == 0,
              f'{crossed} arrivals the agent orders against the helper\'s releases')

for direction in ('up', 'down'):
    tag = f'iperf3 {direction}'
    try:
        report = json.load(open(f'{work}/iperf-{direction}.json'))['end']['sum']
        i_loss, i_lost, i_packets = report['lost_percent'], report['lost_packets'], report['packets']
        dropped = drops.get(f'iperf-{direction}', -1)
        check(f'{tag} loss', abs(i_loss - loss_cfg) <= 0.2,
              f'iperf3 -u lost {i_loss:.2f} % of {i_packets}, configured {loss_cfg} % +- 0.2 points')
        # Its rule also meets the few datagrams iperf3 sets its test up with.
        check(f'{tag} loss counted', abs(i_lost - dropped) * 100 / max(1, i_packets) <= 0.05,
              f'iperf3 lost {i_lost}, its drop rule dropped {dropped}')
    except (OSError, ValueError, KeyError) as e:
        check(tag, False, f'no iperf3 result ({e}): {open(f"{work}/iperf-{direction}.json").read()[:300]}')
sys.exit(1 if failures else 0)
EOF
status=$?
awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "took %.1f s\n", b - a }'
exit $status
