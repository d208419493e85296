#!/bin/bash
# Soak: one agent and one reference test server run every loopback kind in
# rotation for MINUTES minutes while the memory, descriptors and threads of
# both are sampled (see soak.mjs). Fails on a failed test, on descriptors or
# threads that do not come back to their start values, and, for runs of 60
# minutes or more, on memory growing by 1 MB/h or more.
#
#   bench/soak.sh BUILD_DIR MINUTES
set -euo pipefail
BUILD=$(cd "${1:?usage: $0 BUILD_DIR MINUTES}" && pwd)
MINUTES=${2:?usage: $0 BUILD_DIR MINUTES}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export OMBREL_BIN=$BUILD/src/shell/ombrel
export OMBREL_TESTSERVER_BIN=$BUILD/testserver/ombrel-testserver
export OMBREL_DHCP_HELPER_BIN=$BUILD/src/shell/ombrel-dhcp-helper
for bin in "$OMBREL_BIN" "$OMBREL_TESTSERVER_BIN"; do
  [ -x "$bin" ] || { echo "$bin is not built"; exit 2; }
done
[ -x "$OMBREL_DHCP_HELPER_BIN" ] || unset OMBREL_DHCP_HELPER_BIN
[ -d "$HERE/../e2e/node_modules/ws" ] || { echo "e2e/node_modules is missing: run scripts/install-deps.sh"; exit 2; }
# A short run is too short for a memory slope to mean anything: printed only.
verdict=()
if awk -v m="$MINUTES" 'BEGIN { exit !(m >= 60) }'; then verdict=(--memory-verdict); fi
exec node "$HERE/soak.mjs" "$MINUTES" "${verdict[@]}"
