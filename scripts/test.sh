#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (host, page, browser, real application).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh --test
# Tests reach loopback only: the binary under test gets a relay on a closed loopback port, so the
# page's relay client and web service calls never leave the machine. scripts/run.sh builds with
# no relay again (LAN play only) unless AMBLY_RELAY_URL is given.
# Tests and benchmarks on again, should scripts/run.sh or scripts/package.sh have left them out of
# the cache; and a build that somehow has no tests fails rather than passing with none.
scripts/build.sh -DAMBLY_RELAY_URL=ws://127.0.0.1:9 -DAMBLY_TESTS=ON -DAMBLY_BENCH=ON
cd build
# The LAN's trials in network namespaces run on their own, against real Avahi daemons over a
# virtual link: they keep up to two more runs (a real fault fails all three) while the mended
# daemon-restart trial proves itself on loaded machines. Every other test has one run.
ctest --output-on-failure --timeout 900 -j1 --no-tests=error -E '^lan_hostile$'
ctest --output-on-failure --timeout 900 -j1 --no-tests=error -R '^lan_hostile$' --repeat until-pass:3
