#!/usr/bin/env bash
# fuzz.sh [SECONDS]: builds every libFuzzer target with clang and runs each,
# starting from its committed seeds and kept corpus, for a bounded time.
#
# fuzz.sh --campaign MINUTES [TARGET...]: runs the targets (by default the
# parsers that read what a page, a peer or a server sends) one after the other
# for MINUTES each, growing the kept corpus in fuzz/corpus/<target>/, then
# merges it into its smallest set with the same coverage and prints the
# executions, coverage (edges) and new inputs of each target. With
# OMBREL_RECORD_DIR set, the traffic recorded there by the e2e clients
# (e2e/lib/record.mjs) joins each target's run and merge.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
campaign=0
if [ "${1:-}" = "--campaign" ]; then
  campaign=1
  minutes="${2:?usage: fuzz.sh --campaign MINUTES [TARGET...]}"
  shift 2
  chosen=("$@")
  seconds=$(awk -v m="$minutes" 'BEGIN { s = int(m * 60); if (s < 1) exit 1; print s }') ||
    { echo "MINUTES must be a positive number"; exit 2; }
else
  seconds="${1:-20}"
fi
dir="$ROOT/build/fuzz"
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOMBREL_FUZZ=ON -DOMBREL_SANITIZE=address,undefined -DBUILD_TESTING=OFF -DOMBREL_BENCH=OFF \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
targets=$(cmake --build "$dir" --target help | sed -n 's/^\([a-z0-9_]*_fuzz\):.*/\1/p' | sort -u)
# Every *_fuzz.cpp is a target: none, or fewer than the files, is a broken
# configuration, never a pass.
sources=$(find "$ROOT/src" "$ROOT/testserver" -name '*_fuzz.cpp' -printf '%f\n' | sed 's/\.cpp$//' | sort -u)
[ -n "$targets" ] || { echo "FAILED: no fuzz targets in $dir"; exit 1; }
if [ "$targets" != "$sources" ]; then
  echo "FAILED: the fuzz targets are not the *_fuzz.cpp files:"
  diff <(echo "$sources") <(echo "$targets") || true
  exit 1
fi
bin_of() { find "$dir" -type f -name "$1" -perm -u+x | head -1; }

if [ "$campaign" -eq 0 ]; then
  cmake --build "$dir" -j "$JOBS" --target $targets
  # One fuzzer per core; each prints its last lines when it ends. The kept
  # corpus is read, never written: new finds go to the build folder.
  fuzz_one() {
    local t=$1 work="$dir/corpus/$1" kept="$ROOT/fuzz/corpus/$1" bin out rc=0
    mkdir -p "$work"
    bin=$(find "$dir" -type f -name "$t" -perm -u+x | head -1)
    local dirs=("$work" "$ROOT/fuzz/seeds/$t")
    [ -d "$kept" ] && dirs+=("$kept")
    out=$("$bin" -max_total_time="$seconds" -print_final_stats=0 "${dirs[@]}" 2>&1) || rc=1
    printf '\n==> fuzz %s for %ss%s\n%s\n' "$t" "$seconds" "$([ $rc -eq 0 ] || echo ': FAILED')" \
      "$(if [ $rc -eq 0 ]; then echo "$out" | tail -3; else echo "$out" | tail -60; fi)"
    return $rc
  }
  export -f fuzz_one; export dir seconds ROOT
  printf '%s\n' $targets | xargs -n1 -P "$JOBS" bash -c 'fuzz_one "$0"'
  exit
fi

# The parsers of input from outside: the agent's listeners and page messages,
# what test servers and peers answer, and the reference test server's side.
# Left out by default: the hosts file and the kernel's routing table, which
# are local files.
default_targets=(websocket_frame_fuzz websocket_handshake_fuzz http_message_fuzz page_message_fuzz
  site_origin_fuzz form_codec_fuzz report_body_fuzz chunked_body_fuzz server_config_reply_fuzz
  http_response_fuzz text_helpers_fuzz version_file_fuzz speed_reply_fuzz speed_wire_fuzz
  capacity_wire_fuzz voip_wire_fuzz firewall_wire_fuzz route_answer_fuzz route_lookup_fuzz
  route_stream_fuzz dhcp_wire_fuzz latency_wire_fuzz)
[ ${#chosen[@]} -gt 0 ] || chosen=("${default_targets[@]}")
for t in "${chosen[@]}"; do
  grep -qx "$t" <<<"$targets" || { echo "no fuzz target $t; the targets are:"; echo "$targets"; exit 2; }
done
cmake --build "$dir" -j "$JOBS" --target "${chosen[@]}"
# Corpus files above this size are dropped: the kept corpora stay small, and
# no parser here reads inputs that large from one message.
max_file=65536
logs="$dir/campaign"
mkdir -p "$logs"
summary=()
failed=0
for t in "${chosen[@]}"; do
  bin=$(bin_of "$t")
  kept="$ROOT/fuzz/corpus/$t"
  mkdir -p "$kept"
  log="$logs/$t.log"
  inputs=("$kept" "$ROOT/fuzz/seeds/$t")
  recorded="${OMBREL_RECORD_DIR:-}/$t"
  [ -n "${OMBREL_RECORD_DIR:-}" ] && [ -d "$recorded" ] && inputs+=("$recorded")
  rc=0
  # One target at a time at the lowest priority: a campaign shares the
  # machine. Crash inputs go to the build folder, never the repository.
  nice -n 19 "$bin" -max_total_time="$seconds" -print_final_stats=1 -max_len=$max_file \
    -artifact_prefix="$logs/$t-" "${inputs[@]}" >"$log" 2>&1 || rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  grown=$(grep -c '^#[0-9]*[[:space:]]*NEW ' "$log" || true)
  # The smallest set of the kept corpus and the seeds with the same coverage,
  # in a fresh folder that then replaces the kept one.
  fresh=$(mktemp -d "$logs/$t-merge.XXXXXX")
  nice -n 19 "$bin" -merge=1 -max_len=$max_file "$fresh" "${inputs[@]}" \
    >"$logs/$t-merge.log" 2>&1 || { echo "FAILED: merging the corpus of $t (see $logs/$t-merge.log)"; rc=1; }
  find "$fresh" -type f -size +${max_file}c -delete
  # Inputs the seeds already hold stay with the seeds only.
  for s in "$ROOT/fuzz/seeds/$t"/*; do
    [ -f "$s" ] && rm -f "$fresh/$(sha1sum "$s" | cut -d' ' -f1)"
  done
  if [ "$rc" -eq 0 ] || [ -n "$(ls -A "$fresh")" ]; then
    rm -rf "$kept" && mv "$fresh" "$kept"
  else
    rm -rf "$fresh"
  fi
  after=$(find "$kept" -type f | wc -l)
  bytes=$(du -sb "$kept" | cut -f1)
  state=ok
  if [ "$rc" -ne 0 ]; then state=FAILED; failed=1; tail -40 "$log"; fi
  line=$(printf '%-26s %12s %7s %6s %7s %9s  %s' "$t" "${execs:-?}" "${cov:-?}" "$grown" "$after" "$bytes" "$state")
  echo "$line"
  summary+=("$line")
done
printf '\n==> campaign, %s s a target (logs in %s)\n' "$seconds" "$logs"
printf '%-26s %12s %7s %6s %7s %9s\n' target executions edges new kept bytes
printf '%s\n' "${summary[@]}"
exit "$failed"
