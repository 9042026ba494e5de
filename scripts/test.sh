#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (host, page, browser, real application).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh --test
scripts/build.sh
cd build
ctest --output-on-failure --timeout 900 -j1
