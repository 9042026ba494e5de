#!/usr/bin/env bash
# Installs what Ambly needs on Debian 12 and nothing that is already there.
#   scripts/bootstrap.sh          packages to build and run
#   scripts/bootstrap.sh --test   also what the tests and benchmarks use
# Idempotent: with everything present it only checks (a second or so).
set -euo pipefail
cd "$(dirname "$0")/.."

want_test=0
[ "${1:-}" = "--test" ] && want_test=1

pkgs=(
  build-essential cmake pkg-config git
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev qt6-webengine-dev-tools qt6-webchannel-dev
  libqt6svg6 qt6-qpa-plugins
  libboost-dev nlohmann-json3-dev libavahi-client-dev libsqlite3-dev
  xdg-utils file
  libmaxminddb-dev libhiredis-dev libxcb1-dev
)
test_pkgs=(
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev clang-format-14
  chromium fonts-noto-color-emoji xvfb xauth picom x11-utils xdotool xterm openbox python3 libx11-6 libxcomposite1
  dbus dbus-x11 libglib2.0-bin curl avahi-daemon avahi-utils iproute2 procps tcpdump
  lintian desktop-file-utils appstream systemd
  libmaxmind-db-writer-perl caddy redis-server
)
[ "$want_test" = 1 ] && pkgs+=("${test_pkgs[@]}")

# Node.js: keep the one the machine has; only a machine with none gets Debian's.
command -v node >/dev/null 2>&1 || pkgs+=(nodejs)
command -v npm >/dev/null 2>&1 || pkgs+=(npm)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "bootstrap: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm ci only when the lock file changed since the last install.
stamp=node_modules/.ambly-lock-hash
hash=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$hash" ]; then
  echo "bootstrap: npm ci"
  npm ci --no-audit --no-fund --loglevel=error
  echo "$hash" > "$stamp"
fi
echo "bootstrap: ready"
