#!/usr/bin/env bash
# The Debian packages, end to end, from the existing build tree (nothing is rebuilt):
#   1. cpack builds ambly (and ambly-relay when the build has that target);
#   2. lintian, desktop-file-validate and appstreamcli validate check them;
#   3. the app package unpacked into a scratch root runs headless (tests/packaging/unpacked.test.ts);
#   4. as root: dpkg -i both, the ambly:// handler as a new user sees it, the relay started the way
#      its systemd unit starts it, then dpkg --purge both and nothing of ours left on the system.
# Usage: check-packages.sh BUILD_DIR HAS_RELAY   (HAS_RELAY: 1 or 0; ctest passes both)
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?build folder}" && pwd)
has_relay=${2:-0}
app_id=${AMBLY_APP_ID:-app.ambly.desktop}
entry="$app_id.desktop"
work=$(mktemp -d "${TMPDIR:-/tmp}/ambly-packaging-XXXXXX")
out="$work/packages"
root="$work/root"

step() { printf '\n== %s\n' "$*"; }
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

installed_here=0
relay_pid=""
cleanup() {
  local status=$?
  if [ -n "$relay_pid" ]; then kill -KILL "$relay_pid" 2>/dev/null || true; fi
  if [ "$installed_here" = 1 ]; then
    echo "cleaning up: dpkg --purge ambly ambly-relay" >&2
    dpkg --purge ambly ambly-relay >/dev/null 2>&1 || true
  fi
  if [ "$status" = 0 ]; then rm -rf "$work"; else echo "kept for inspection: $work" >&2; fi
}
trap cleanup EXIT

# --- 1. Build the packages ------------------------------------------------------------------------
step "cpack (from $build)"
cpack --config "$build/CPackConfig.cmake" -B "$out" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"
  fail "cpack"
}
app_deb=$(ls "$out"/ambly_*.deb)
relay_deb=""
if [ "$has_relay" = 1 ]; then
  relay_deb=$(ls "$out"/ambly-relay_*.deb) || fail "the build has ambly-relay but cpack made no ambly-relay package"
else
  echo "SKIPPED (relay): the build has no ambly-relay target, so no ambly-relay package and no relay checks"
fi
debs=("$app_deb")
[ -n "$relay_deb" ] && debs+=("$relay_deb")
for deb in "${debs[@]}"; do
  echo "$(basename "$deb"): $(stat -c %s "$deb") bytes"
  dpkg-deb -f "$deb" Package Version Installed-Size Depends Recommends | sed 's/^/  /'
done

# --- 2. Validators --------------------------------------------------------------------------------
dpkg-deb -x "$app_deb" "$root"
step "what the app package brings"
# The agents' hooks run curl.
dpkg-deb -f "$app_deb" Depends | tr ',' '\n' | grep -qE '^ *curl( |$)' || fail "ambly does not depend on curl"
# The user guide the card and the manual page point to.
grep -q "^# Ambly" "$root/usr/share/doc/ambly/README.md" || fail "no user guide in /usr/share/doc/ambly"
# Every picture the guide shows is there, at the path its link names.
for picture in $(grep -o 'docs/screens/[a-z0-9-]*\.png' "$root/usr/share/doc/ambly/README.md" | sort -u); do
  [ -s "$root/usr/share/doc/ambly/$picture" ] || fail "the guide shows $picture, which the package lacks"
done
zcat "$root/usr/share/man/man1/ambly.1.gz" | grep -q "ambly.conf" || fail "man ambly does not document ambly.conf"
echo "depends on curl; /usr/share/doc/ambly/README.md and its pictures; man ambly documents the relay setting"
"$root/usr/bin/ambly" --version | grep -qx "Ambly [0-9.]*" || fail "ambly --version without a display"
step "lintian"
lintian --fail-on error --display-info "${debs[@]}" || fail "lintian reports errors"
echo "lintian: no errors"
step "desktop-file-validate"
for f in "$root/usr/share/applications/$entry" "$root/etc/xdg/autostart/$entry"; do
  [ -f "$f" ] || fail "missing ${f#"$root"}"
  desktop-file-validate "$f" || fail "desktop-file-validate ${f#"$root"}"
  echo "${f#"$root"}: valid"
done
step "appstreamcli validate"
appstreamcli validate --no-net --pedantic "$root/usr/share/metainfo/$app_id.metainfo.xml" ||
  fail "appstreamcli validate"
# The metainfo file together with the desktop entry it launches.
appstreamcli validate-tree --no-net --pedantic "$root" || fail "appstreamcli validate-tree"
for size in 16x16 22x22 24x24 32x32 48x48 64x64 128x128 256x256 512x512 scalable; do
  ext=png
  [ "$size" = scalable ] && ext=svg
  [ -f "$root/usr/share/icons/hicolor/$size/apps/$app_id.$ext" ] || fail "no $size icon"
done

# --- 3. The unpacked app, headless ----------------------------------------------------------------
step "the unpacked binary through the real-application harness"
[ -x "$root/usr/bin/ambly" ] || fail "no usr/bin/ambly in the package"
(cd "$repo" && AMBLY_PKG_BIN="$root/usr/bin/ambly" AMBLY_PKG_ROOT="$root" \
  node --import tsx --test --test-reporter=spec tests/packaging/unpacked.test.ts) || fail "the unpacked app"

# --- 4. Installed on this machine -----------------------------------------------------------------
if [ "$(id -u)" != 0 ]; then
  echo "SKIPPED (install): dpkg -i, the installed handler, the relay service and dpkg --purge need root (CI runs as root)"
  exit 0
fi
for pkg in ambly ambly-relay; do
  if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "installed"; then
    echo "SKIPPED (install): $pkg is already installed on this machine; it is left alone"
    exit 0
  fi
done

# Every path of ours outside users' homes (and outside this tree and the scratch folders).
roots=(/etc /usr /var /opt /srv)
[ -L /lib ] || roots+=(/lib)
snapshot() {
  find "${roots[@]}" \( -path /var/tmp -o -path "$repo" -o -path "$build" -o -path "$work" \) -prune \
    -o -iname '*ambly*' -print 2>/dev/null | sort
}
before=$(snapshot)

# dpkg waits for no one: retry while another apt or dpkg holds the lock (bounded).
dpkg_retry() {
  local tries=0
  until dpkg "$@" >"$work/dpkg.log" 2>&1; do
    if grep -Eq "frontend lock|database is locked" "$work/dpkg.log" && [ "$tries" -lt 60 ]; then
      tries=$((tries + 1))
      sleep 5
      continue
    fi
    cat "$work/dpkg.log"
    return 1
  done
  cat "$work/dpkg.log"
}

step "dpkg -i"
installed_here=1
dpkg_retry -i "${debs[@]}" || fail "dpkg -i"
for f in /usr/bin/ambly /usr/libexec/ambly/ambly-webengine "/usr/share/applications/$entry" "/etc/xdg/autostart/$entry" \
  "/usr/share/metainfo/$app_id.metainfo.xml" "/usr/share/icons/hicolor/scalable/apps/$app_id.svg" \
  /usr/share/doc/ambly/copyright; do
  [ -e "$f" ] || fail "not installed: $f"
done
grep -q "^x-scheme-handler/ambly=.*$entry" /usr/share/applications/mimeinfo.cache ||
  fail "the desktop database does not list $entry for x-scheme-handler/ambly (desktop-file-utils' trigger)"

step "the ambly:// handler and start at login, as a new user sees them"
user="$work/new-user"
mkdir -p "$user"
as_user=(env -i PATH=/usr/bin:/bin HOME="$user")
handler=$("${as_user[@]}" xdg-mime query default x-scheme-handler/ambly)
echo "xdg-mime query default x-scheme-handler/ambly: $handler"
[ "$handler" = "$entry" ] || fail "the handler is '$handler', not $entry"
"${as_user[@]}" /usr/bin/ambly --autostart off || fail "ambly --autostart off"
grep -qx "Hidden=true" "$user/.config/autostart/$entry" || fail "no Hidden=true override"
"${as_user[@]}" /usr/bin/ambly --autostart on || fail "ambly --autostart on"
[ ! -e "$user/.config/autostart/$entry" ] || fail "the override is still there"

if [ -n "$relay_deb" ]; then
  unit=/lib/systemd/system/ambly-relay.service
  [ -f "$unit" ] || fail "no $unit"
  [ -f /etc/ambly-relay/relay.conf ] || fail "no /etc/ambly-relay/relay.conf"
  step "systemd-analyze"
  systemd-analyze verify --man=no "$unit" || fail "systemd-analyze verify"
  systemd-analyze security --offline=yes "$unit" 2>/dev/null | tail -n 1 || true

  # systemd is not running here (no systemd-run), so do what the unit asks of it by hand: a user
  # that exists nowhere (DynamicUser=, from systemd's range 61184-65519), the state folder
  # /var/lib/ambly-relay given to it with mode 0700 (StateDirectory=, StateDirectoryMode=), its
  # UMask=, no supplementary groups, no capabilities, no new privileges, a clean environment, and
  # the unit's own ExecStart= command line. Only the port is moved to a free one, so that the
  # test never collides with a relay already on its port.
  step "ambly-relay as its unit starts it"
  { grep -qx "DynamicUser=yes" "$unit" && grep -qx "StateDirectory=ambly-relay" "$unit"; } || fail "unit settings"
  read -r -a exec_start <<<"$(sed -n 's/^ExecStart=//p' "$unit")"
  [ "${exec_start[0]}" = /usr/bin/ambly-relay ] || fail "ExecStart runs ${exec_start[0]}"
  uid=61184
  while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null || pgrep -U "$uid" >/dev/null; do
    uid=$((uid + 1))
    [ "$uid" -le 65519 ] || fail "no free dynamic uid"
  done
  state=/var/lib/ambly-relay
  mkdir -p "$state"
  chown "$uid:$uid" "$state"
  chmod 0700 "$state"
  port=$(node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
  (
    umask 0077
    exec setpriv --reuid="$uid" --regid="$uid" --clear-groups --no-new-privs --inh-caps=-all --bounding-set=-all \
      env -i PATH=/usr/bin:/bin "${exec_start[@]}" --port "$port" >"$work/relay.log" 2>&1
  ) &
  relay_pid=$!
  echo "started ${exec_start[*]} --port $port as uid $uid (pid $relay_pid)"
  code=""
  for _ in $(seq 1 60); do
    code=$(curl -s -o /dev/null -m 2 -w '%{http_code}' "http://127.0.0.1:$port/healthz" || true)
    [ "$code" = 200 ] && break
    kill -0 "$relay_pid" 2>/dev/null || break
    sleep 0.5
  done
  [ "$code" = 200 ] || {
    cat "$work/relay.log"
    fail "GET /healthz answered '$code'"
  }
  echo "GET /healthz: 200"
  [ "$(stat -c %u "/proc/$relay_pid")" = "$uid" ] || fail "the relay does not run as uid $uid"
  kill -TERM "$relay_pid"
  for _ in $(seq 1 30); do
    kill -0 "$relay_pid" 2>/dev/null || break
    sleep 0.5
  done
  if kill -0 "$relay_pid" 2>/dev/null; then fail "the relay did not end on SIGTERM within 15 s"; fi
  wait "$relay_pid" || true
  relay_pid=""
  strangers=$(find "$state" ! -uid "$uid")
  [ -z "$strangers" ] || fail "files in $state not owned by the relay's user: $strangers"
  ls -la "$state"
fi

step "dpkg --purge"
dpkg_retry --purge ambly ambly-relay || fail "dpkg --purge"
installed_here=0
left=$(comm -13 <(echo "$before") <(snapshot))
[ -z "$left" ] || fail "left after purge: $left"
if grep -q "ambly" /usr/share/applications/mimeinfo.cache 2>/dev/null; then fail "mimeinfo.cache still names ambly"; fi
if [ -f /usr/share/icons/hicolor/icon-theme.cache ] && grep -q "$app_id" /usr/share/icons/hicolor/icon-theme.cache; then
  fail "the icon cache still names $app_id"
fi
echo "nothing of ours is left outside users' homes"
