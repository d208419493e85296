#!/usr/bin/env bash
# coverage.sh: builds the unit tests with clang's source-based coverage in
# build/coverage, runs them (the end-to-end tests excepted) and replays the
# fuzz seeds and kept corpora, then prints the line coverage of each library
# folder under src/ and testserver/. Tests and fuzz targets themselves are not
# counted. Slow: not part of scripts/test.sh.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
dir="$ROOT/build/coverage"
profdata=llvm-profdata-14
llvmcov=llvm-cov-14
for tool in clang clang++ "$profdata" "$llvmcov" python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/install-deps.sh"; exit 2; }
done
flags="-fprofile-instr-generate -fcoverage-mapping"
step "build: coverage"
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DOMBREL_UNIT_TESTS=ON -DOMBREL_BENCH=OFF -DOMBREL_WERROR=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" >/dev/null
nice -n 19 cmake --build "$dir" -j "$JOBS"

profiles="$dir/profiles"
rm -rf "$profiles"
mkdir -p "$profiles"
export LLVM_PROFILE_FILE="$profiles/%p-%m.profraw"
step "test: unit tests and fuzz seed replays"
# A failing test still leaves its coverage: the figures are printed either way
# and the exit code tells.
rc=0
nice -n 19 ctest --test-dir "$dir" --no-tests=error -j "$JOBS" -LE e2e >"$dir/ctest.log" 2>&1 || rc=$?
tail -3 "$dir/ctest.log"
step "replay: kept fuzz corpora"
for corpus in "$ROOT"/fuzz/corpus/*/; do
  t=$(basename "$corpus")
  bin=$(find "$dir" -type f -name "$t" -perm -u+x | head -1)
  [ -n "$bin" ] || { echo "no replay binary for $t"; rc=1; continue; }
  nice -n 19 "$bin" "$corpus" || rc=1
done

step "line coverage per library"
"$profdata" merge -sparse -o "$dir/all.profdata" "$profiles"/*.profraw
# Every program the tests ran, the agent and test server that some tests start
# as children included.
objects=()
while IFS= read -r bin; do
  if [ ${#objects[@]} -eq 0 ]; then objects+=("$bin"); else objects+=(-object "$bin"); fi
done < <(find "$dir/src" "$dir/testserver" -type f -perm -u+x -not -path '*/CMakeFiles/*' | sort)
"$llvmcov" export -summary-only -instr-profile="$dir/all.profdata" "${objects[@]}" \
  -ignore-filename-regex='(_test|_fuzz|_test_util)\.(cpp|h)$|/usr/|/build/|/cmake/' >"$dir/summary.json"
python3 - "$ROOT" "$dir/summary.json" <<'EOF'
import json, os, sys
root, summary = sys.argv[1], sys.argv[2]
libs = {}
for f in json.load(open(summary))["data"][0]["files"]:
    rel = os.path.relpath(f["filename"], root)
    if not (rel.startswith("src/") or rel.startswith("testserver/")):
        continue
    lines = f["summary"]["lines"]
    c = libs.setdefault(os.path.dirname(rel), [0, 0])
    c[0] += lines["covered"]
    c[1] += lines["count"]
print(f"{'library':28} {'lines':>7} {'covered':>8} {'line %':>7}")
tc = tl = 0
for lib in sorted(libs):
    cov, count = libs[lib]
    tc += cov
    tl += count
    print(f"{lib:28} {count:7} {cov:8} {100.0 * cov / count if count else 0:6.1f}%")
print(f"{'all':28} {tl:7} {tc:8} {100.0 * tc / tl if tl else 0:6.1f}%")
EOF
[ "$rc" -eq 0 ] || echo "FAILED: some tests or replays failed (see $dir/ctest.log); the figures above still count them"
exit "$rc"
