#!/usr/bin/env bash
# Installs what is missing, builds, and starts Ambly.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
# -U drops a relay left in the cache by scripts/test.sh, so the product's relay is built in.
scripts/build.sh -UAMBLY_RELAY_URL
exec build/src/main/ambly "$@"
