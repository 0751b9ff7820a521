#!/usr/bin/env bash
# Builds the page (npm, into dist/) and then the program, whose asset table embeds dist/.
# Usage: scripts/build.sh <build-dir> [cmake options...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$1
shift

if [[ -f "$root/ui/package.json" ]]; then
    (cd "$root/ui" && { [[ -d node_modules ]] && [[ node_modules -nt package-lock.json ]] || npm ci --no-audit --no-fund; } && npm run build)
fi
cmake -S "$root" -B "$build_dir" -G Ninja "$@" >/dev/null
ninja -C "$build_dir"
