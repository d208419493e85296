#!/usr/bin/env bash
# Installs every Debian and npm package the project builds, tests and runs with.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
mapfile -t wanted < <(grep -v '^\s*#' "$ROOT/scripts/packages.txt" | sed '/^\s*$/d' | sort -u)
missing=()
for p in "${wanted[@]}"; do
  # nodejs may come from another source that already provides node and npm.
  case "$p" in
    nodejs) command -v node >/dev/null && continue ;;
    npm) command -v npm >/dev/null && continue ;;
  esac
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  step "apt-get install ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
if [ "$node_major" -lt 20 ]; then
  echo "note: Node.js $node_major found; the browser tests' playwright-core needs Node.js 20 or later"
fi
step "npm ci (e2e)"
(cd "$ROOT/e2e" && npm ci --no-audit --no-fund --loglevel=error)
