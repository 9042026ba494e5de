#!/usr/bin/env bash
# Screenshot of the hidden-then-shown popup over a coloured desktop (Xvfb + picom), as PNG.
#   scripts/screenshot.sh [out.png]      (build first: scripts/build.sh)
set -euo pipefail
out="$(realpath -m "${1:-ambly-popup.png}")"
cd "$(dirname "$0")/.."
exec node --import tsx scripts/screenshot.ts "$out"
