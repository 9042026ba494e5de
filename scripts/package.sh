#!/usr/bin/env bash
# Installs what is missing, builds with the product's settings, and makes the Debian packages
# build/packages/ambly_*.deb and (with the relay server in the tree) build/packages/ambly-relay_*.deb.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
# -U drops a relay left in the cache by scripts/test.sh, as scripts/run.sh does; tests and
# benchmarks are left out as there (their libraries come only with scripts/bootstrap.sh --test).
scripts/build.sh -UAMBLY_RELAY_URL -DAMBLY_TESTS=OFF -DAMBLY_BENCH=OFF
cd build
cpack
ls -l packages/*.deb
