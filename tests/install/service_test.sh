#!/usr/bin/env bash
# The station as a system service: installed as a package installs it (DESTDIR, prefix /usr), the unit
# is one systemd takes (systemd-analyze verify) and rates as hardened (systemd-analyze security: 2.0 or
# lower), and the settings file it names is one tarvelctl reads.
#   service_test.sh BUILD_DIR
set -euo pipefail
build=$1

fail() {
  echo "service test: $*" >&2
  exit 1
}
command -v systemd-analyze >/dev/null || fail "no systemd-analyze (scripts/install-deps.sh installs systemd)"

work=$(mktemp -d /tmp/tarvel-service-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/root
DESTDIR=$root cmake --install "$build" --prefix /usr >"$work/install.log" || { cat "$work/install.log" >&2; fail "cmake --install failed"; }
unit=$root/usr/lib/systemd/system/tarvel-station.service
conf=$root/etc/tarvel/station.conf
[ -f "$unit" ] || fail "not installed: /usr/lib/systemd/system/tarvel-station.service"
[ -f "$conf" ] || fail "not installed: /etc/tarvel/station.conf"
grep -q '^ExecStart=/usr/bin/tarvelctl --config /etc/tarvel/station.conf find serve$' "$unit" || fail "the unit runs something else"

# An administrator's settings are kept by a second install.
echo "listen=0.0.0.0:8420" >>"$conf"
DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null
grep -q '^listen=0.0.0.0:8420$' "$conf" || fail "a second install replaced the administrator's settings"

# systemd checks the unit as it is, but for the program's place: the staged one.
mkdir -p "$work/units"
sed "s|/usr/bin/tarvelctl|$root/usr/bin/tarvelctl|" "$unit" >"$work/units/tarvel-station.service"
systemd-analyze verify --man=no "$work/units/tarvel-station.service" || fail "systemd-analyze verify refused the unit"
security=$(systemd-analyze security --offline=true "$work/units/tarvel-station.service" 2>&1) || true
rating=$(sed -n 's/.*Overall exposure level for tarvel-station.service: \([0-9.]*\).*/\1/p' <<<"$security")
[ -n "$rating" ] || fail "no rating from systemd-analyze security: $security"
awk -v r="$rating" 'BEGIN { exit !(r <= 2.0) }' || fail "exposure $rating, more than 2.0"
echo "systemd-analyze security: exposure $rating"

# The service's command with the shipped settings serves (the command line's --dir and --listen win over
# the file's); a bad line is refused.
mkdir -p "$work/dir"
"$root/usr/bin/tarvelctl" --json --config "$conf" --dir "$work/dir" --listen 127.0.0.1:0 find serve >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 600); do
  grep -q '"type":"serving"' "$work/out" 2>/dev/null && break
  kill -0 $pid 2>/dev/null || break
  sleep 0.05
done
grep -q '"type":"serving"' "$work/out" || { cat "$work/err" >&2; fail "tarvelctl does not serve with the shipped settings"; }
kill -TERM $pid
wait $pid || true
printf 'dir=%s\nlisten 127.0.0.1:1\n' "$work/dir" >"$work/bad.conf"
set +e
out=$("$root/usr/bin/tarvelctl" --config "$work/bad.conf" chips 2>&1)
status=$?
set -e
[ $status -eq 2 ] || fail "a bad settings line gave status $status"
grep -q 'bad.conf line 2' <<<"$out" || fail "a bad settings line is not named: $out"
echo "service test: ok"
