#!/usr/bin/env bash
# fuzz.sh [SECONDS]: builds every libFuzzer target with clang and runs each,
# starting from its committed seeds, for a bounded time.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
seconds="${1:-20}"
dir="$ROOT/build/fuzz"
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOMBREL_FUZZ=ON -DOMBREL_SANITIZE=address,undefined -DBUILD_TESTING=OFF -DOMBREL_BENCH=OFF \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
targets=$(cmake --build "$dir" --target help | sed -n 's/^\([a-z0-9_]*_fuzz\):.*/\1/p' | sort -u)
[ -n "$targets" ] || { echo "no fuzz targets"; exit 0; }
cmake --build "$dir" -j "$JOBS" --target $targets
status=0
for t in $targets; do
  work="$dir/corpus/$t"
  mkdir -p "$work"
  step "fuzz $t for ${seconds}s"
  bin=$(find "$dir" -type f -name "$t" -perm -u+x | head -1)
  "$bin" -max_total_time="$seconds" -print_final_stats=0 "$work" "$ROOT/fuzz/seeds/$t" 2>&1 | tail -3 || status=1
done
exit $status
