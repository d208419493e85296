#!/usr/bin/env bash
# windows-syntax.sh: compiles every source and unit test outside src/platform
# for Windows (mingw-w64, syntax only), so a POSIX header or call that slips
# past the platform layer shows up before a Windows backend exists.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cxx=$(command -v x86_64-w64-mingw32-g++-posix || command -v x86_64-w64-mingw32-g++ || true)
[ -n "$cxx" ] || { echo "needs mingw-w64 (apt-get install g++-mingw-w64-x86-64-posix)"; exit 2; }
# Only the third-party headers the sources use, never the rest of /usr/include.
inc=$(mktemp -d)
trap 'rm -rf "$inc"' EXIT
mkdir -p "$inc/openssl"
ln -s /usr/include/openssl/* /usr/include/*-linux-gnu/openssl/* "$inc/openssl/" 2>/dev/null || true
ln -s /usr/include/gtest /usr/include/gmock /usr/include/nlohmann "$inc/"
# Headers the build generates, made here from their templates with no key.
mkdir -p "$inc/shell"
sed 's/@[A-Z_]*@//g' "$ROOT/src/shell/update_key.h.in" >"$inc/shell/update_key.h"
cd "$ROOT"
# One compiler per core: each file is checked on its own.
check() {
  if ! out=$("$cxx" -std=c++20 -fsyntax-only -Isrc -I. -isystem "$inc" \
      -DOMBREL_SOURCE_DIR='"."' -DOMBREL_BINARY_DIR='"."' "$1" 2>&1); then
    printf '== %s\n%s\n' "$1" "$(echo "$out" | grep -m3 error)"; return 1
  fi
}
export -f check; export cxx inc
if git ls-files -z 'src/*.cpp' | grep -zv '^src/platform/' |
    xargs -0 -n1 -P "$JOBS" bash -c 'check "$0"'; then
  echo "every source outside src/platform compiles for Windows"
else
  exit 1
fi
