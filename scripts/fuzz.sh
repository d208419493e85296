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
# Every *_fuzz.cpp is a target: none, or fewer than the files, is a broken
# configuration, never a pass.
sources=$(find "$ROOT/src" "$ROOT/testserver" -name '*_fuzz.cpp' -printf '%f\n' | sed 's/\.cpp$//' | sort -u)
[ -n "$targets" ] || { echo "FAILED: no fuzz targets in $dir"; exit 1; }
if [ "$targets" != "$sources" ]; then
  echo "FAILED: the fuzz targets are not the *_fuzz.cpp files:"
  diff <(echo "$sources") <(echo "$targets") || true
  exit 1
fi
cmake --build "$dir" -j "$JOBS" --target $targets
# One fuzzer per core; each prints its last lines when it ends.
fuzz_one() {
  local t=$1 work="$dir/corpus/$1" bin out rc=0
  mkdir -p "$work"
  bin=$(find "$dir" -type f -name "$t" -perm -u+x | head -1)
  out=$("$bin" -max_total_time="$seconds" -print_final_stats=0 "$work" "$ROOT/fuzz/seeds/$t" 2>&1) || rc=1
  printf '\n==> fuzz %s for %ss%s\n%s\n' "$t" "$seconds" "$([ $rc -eq 0 ] || echo ': FAILED')" \
    "$(if [ $rc -eq 0 ]; then echo "$out" | tail -3; else echo "$out" | tail -60; fi)"
  return $rc
}
export -f fuzz_one; export dir seconds ROOT
printf '%s\n' $targets | xargs -n1 -P "$JOBS" bash -c 'fuzz_one "$0"'
