#!/usr/bin/env bash
# build.sh [DIR] [cmake options...]: configures and builds one build tree.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
dir="${1:-$ROOT/build/release}"; shift || true
cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$dir" -j "$JOBS"
