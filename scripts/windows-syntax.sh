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
ln -s /usr/include/gtest /usr/include/gmock "$inc/"
# Headers the build generates, made here from their templates with no key.
mkdir -p "$inc/shell"
sed 's/@[A-Z_]*@//g' "$ROOT/src/shell/update_key.h.in" >"$inc/shell/update_key.h"
status=0
cd "$ROOT"
for f in $(git ls-files 'src/*.cpp' | grep -v '^src/platform/'); do
  if ! out=$("$cxx" -std=c++20 -fsyntax-only -Isrc -I. -isystem "$inc" \
      -DOMBREL_SOURCE_DIR='"."' -DOMBREL_BINARY_DIR='"."' "$f" 2>&1); then
    echo "== $f"; echo "$out" | grep -m3 error; status=1
  fi
done
[ $status -eq 0 ] && echo "every source outside src/platform compiles for Windows"
exit $status
