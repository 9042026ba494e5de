#!/usr/bin/env bash
# Installs what is missing, builds, and starts Ambly.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
# -U drops the test relay left in the cache by scripts/test.sh: the default is no relay (LAN only).
scripts/build.sh -UAMBLY_RELAY_URL
exec build/src/main/ambly "$@"
