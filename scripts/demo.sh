#!/usr/bin/env bash
# Installs what is missing, builds, and runs the reference test server with the
# demo page and the agent, until Ctrl-C.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
"$ROOT/scripts/install-deps.sh"
step "build"
bin="$ROOT/build/release"
cmake -S "$ROOT" -B "$bin" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$bin" -j "$JOBS" --target ombrel ombrel-testserver ombrel-dhcp-helper
HTTP_PORT="${HTTP_PORT:-8080}"
AGENT_PORT="${AGENT_PORT:-32658}"
data="${OMBREL_DATA_DIR:-$ROOT/ombrel-data}"
mkdir -p "$data"
step "certificates"
certs="$("$ROOT/scripts/make-certs.sh")"
pids=()
cleanup() { kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; }
trap cleanup EXIT INT TERM
step "start"
# The server listens on loopback only, so whoever reaches it is the local
# user, who is its operator here and sees every stored report.
"$bin/testserver/ombrel-testserver" --http-port "$HTTP_PORT" --data-dir "$data" --web-dir "$ROOT/web" \
  --admin-from 127.0.0.1,::1 &
pids+=($!)
"$bin/src/shell/ombrel" "-p$AGENT_PORT" "cert=$certs/agent-cert.pem" "key=$certs/agent-key.pem" &
pids+=($!)
sleep 1
cat <<MSG

  Ombrel is running.
  Open the demo page:   http://127.0.0.1:$HTTP_PORT/?agentPort=$AGENT_PORT
  Stored reports:       http://127.0.0.1:$HTTP_PORT/reports (yours as the operator)
  Agent log:            $bin/src/shell/log.txt
  Agent over TLS:       wss://agent.ombrel.localhost:$((AGENT_PORT + 2)) once $certs/ca.pem is trusted
  Press Ctrl-C to stop.

MSG
wait -n "${pids[@]}"
