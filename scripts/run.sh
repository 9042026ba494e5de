#!/usr/bin/env bash
# Installs what is missing, builds, and starts Ambly.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
# -U drops the test relay left in the cache by scripts/test.sh: the default is no relay (LAN only).
# Tests and benchmarks are left out: their libraries come only with scripts/bootstrap.sh --test.
scripts/build.sh -UAMBLY_RELAY_URL -DAMBLY_TESTS=OFF -DAMBLY_BENCH=OFF
exec build/src/main/ambly "$@"
