#!/bin/bash
# Round trips under load beside irtt on the same flooded queue in the same
# run: for each queue depth the lab of e2e/netns/latency_loaded_link.sh (a
# 50 Mbit/s line with its queue in a router namespace, a UDP flood that starts
# with the engine's download) with irtt probing the line every 100 ms as the
# engine does, idle before the flood and loaded during it. Prints both
# medians, the loaded ratio and the idle difference. Figures only: never
# fails on timing.
#
#   bench/latency_bench.sh BUILD_DIR [SECONDS] [RUNS] [QUEUE_MS...]
set -u

BUILD=${1:?usage: $0 BUILD_DIR [SECONDS] [RUNS] [QUEUE_MS...]}
SECS=${2:-6}
RUNS=${3:-3}
shift $(($# < 3 ? $# : 3))
DEPTHS=("$@")
[ ${#DEPTHS[@]} -gt 0 ] || DEPTHS=(200 5)
LAB=$(dirname "${BASH_SOURCE[0]}")/../e2e/netns/latency_loaded_link.sh

echo "50 Mbit/s, UDP flood at 100 Mbit/s with the download, ${SECS} s, $RUNS runs per depth"
printf '%-6s %-4s %10s %10s %7s %10s %10s %9s\n' queue run agent_ms irtt_ms ratio agent_idle irtt_idle idle_diff
for depth in "${DEPTHS[@]}"; do
  for run in $(seq "$RUNS"); do
    out=$("$LAB" "$BUILD" "$depth" "$SECS" irtt 2>&1)
    status=$?
    if [ $status = 77 ]; then
      echo "skipped: $(head -1 <<<"$out")"
      exit 0
    fi
    line=$(grep '^queue=' <<<"$out")
    value() { sed -n "s/.* $1=\([-0-9.a-z]*\).*/\1/p" <<<" $line"; }
    a=$(value agent_loaded)
    i=$(value irtt_loaded)
    ai=$(value agent_idle)
    ii=$(value irtt_idle)
    if [ -z "$a" ] || [ -z "$i" ] || [ "$i" = none ]; then
      echo "$depth ms run $run: no figures"
      echo "$out" | tail -5
      continue
    fi
    awk -v q="$depth" -v r="$run" -v a="$a" -v i="$i" -v ai="$ai" -v ii="$ii" 'BEGIN {
      printf "%-6s %-4s %10.2f %10.2f %7.3f %10.3f %10.3f %+9.3f\n", q, r, a, i, a / i, ai, ii, ai - ii
    }'
  done
done
echo "goals: ratio within 0.90-1.10, idle difference within 1 ms"
