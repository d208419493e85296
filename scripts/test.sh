#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the end-to-end tests,
# labs and a short soak on an optimised build, the unit tests and fuzz seed replays under
# AddressSanitizer+UndefinedBehaviorSanitizer, the tests of every part that
# runs threads under ThreadSanitizer, a Windows syntax check of everything
# outside the platform layer, and each fuzzer for a bounded time. The optimised
# build leaves the unit tests out: building them a third time would cost more
# than a quarter of the suite's time and run nothing the sanitizer builds miss.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# Six seconds a target (22 of them) keeps the whole suite inside its time budget on two
# cores; scripts/fuzz.sh SECONDS runs them longer.
FUZZ_SECONDS="${FUZZ_SECONDS:-6}"
"$ROOT/scripts/install-deps.sh"
failed=0
run() { "$@" || { echo "FAILED: $*"; failed=1; }; }

step "build: release"
"$ROOT/scripts/build.sh" "$ROOT/build/release" -DOMBREL_GUI=ON -DOMBREL_UNIT_TESTS=OFF
step "test: end-to-end and labs (release)"
run ctest --test-dir "$ROOT/build/release" --output-on-failure --no-tests=error -L e2e
step "soak: every loopback kind in rotation for 3 minutes (release)"
# Descriptors and threads back to their start values and no failed test; the
# memory slope of so short a run is printed only.
run nice -n 19 "$ROOT/bench/soak.sh" "$ROOT/build/release" 3

step "build: address,undefined"
"$ROOT/scripts/build.sh" "$ROOT/build/asan" -DCMAKE_BUILD_TYPE=Debug -DOMBREL_SANITIZE=address,undefined -DOMBREL_BENCH=OFF -DOMBREL_UNIT_TESTS=ON
step "test: unit and fuzz seed replay under ASan+UBSan"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run ctest --test-dir "$ROOT/build/asan" --output-on-failure --no-tests=error -j "$JOBS" -LE e2e

step "build: thread"
cmake -S "$ROOT" -B "$ROOT/build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOMBREL_SANITIZE=thread -DOMBREL_BENCH=OFF >/dev/null
# The parts whose tests run threads against each other: listeners, sessions and
# measurements, the engine (log, configuration, HTTP client), every engine that
# runs workers of its own, and the reference test server. Named one by one: a
# part whose test binary is gone stops the build instead of leaving the step
# with less to check.
tsan_parts=(server session measurements engine_core engine_speed engine_capacity engine_firewall
  engine_dhcp engine_route engine_voip testserver)
tsan_targets=("${tsan_parts[@]/#/ombrel_}")
cmake --build "$ROOT/build/tsan" -j "$JOBS" --target "${tsan_targets[@]/%/_test}"
step "test: threaded parts under TSan"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  run ctest --test-dir "$ROOT/build/tsan" --output-on-failure --no-tests=error -j "$JOBS" \
  -L "^($(IFS='|'; echo "${tsan_targets[*]}"))\$"

step "check: everything outside the platform layer compiles for Windows"
run "$ROOT/scripts/windows-syntax.sh"

step "build: fuzzers (clang, libFuzzer)"
"$ROOT/scripts/fuzz.sh" "$FUZZ_SECONDS" || failed=1

if [ "$failed" -ne 0 ]; then
  echo "Some test steps failed."
  exit 1
fi
echo "All test steps passed."
