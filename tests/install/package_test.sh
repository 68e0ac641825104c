#!/usr/bin/env bash
# Builds the Debian package with cpack and reads it back: its name and version, the files it installs,
# a Depends line that this Debian system satisfies (the libraries the programs link among them), and
# programs that run once unpacked.
#   package_test.sh BUILD_DIR VERSION SANITIZE(ON|OFF) MANPAGES(ON|OFF)
set -euo pipefail
build=$1 version=$2 sanitize=$3 manpages=$4

if [ "$sanitize" = ON ]; then
  echo "package test: skipped in the sanitizer build (its programs need the sanitizers' run-time libraries)"
  exit 77
fi

fail() {
  echo "package test: $*" >&2
  exit 1
}

work=$(mktemp -d /tmp/tarvel-package-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out") >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(find "$work/out" -maxdepth 1 -name 'tarvel200_*.deb')
[ -n "$deb" ] && [ "$(wc -l <<<"$deb")" -eq 1 ] || fail "cpack made no single tarvel200_*.deb: $(ls "$work/out")"
echo "package test: $(basename "$deb"), $(du -k "$deb" | cut -f1) KiB"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tarvel200 ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = electronics ] || fail "Section: $(field Section)"
[[ $(field Maintainer) =~ ^[^\<]+\ \<[^\>]+@[^\>]+\>$ ]] || fail "Maintainer is not \"Name <address>\": $(field Maintainer)"
[ -n "$(field Description)" ] || fail "no Description"

# Depends: the libraries the programs link, each satisfied by what this Debian system has installed.
depends=$(field Depends)
echo "package test: Depends: $depends"
for lib in libqt6widgets6 libqt6gui6 libqt6core6 libsqlite3-0 libpq5 libssl3 libstdc++6 libc6; do
  [[ ", $depends," == *", $lib "* || ", $depends," == *", $lib,"* ]] || fail "Depends lacks $lib"
done
IFS=',' read -ra deps <<<"$depends"
for dep in "${deps[@]}"; do
  dep=$(sed 's/^ *//; s/ *$//' <<<"$dep")
  satisfied=no
  IFS='|' read -ra alternatives <<<"$dep"
  for alt in "${alternatives[@]}"; do
    name=$(awk '{ print $1 }' <<<"$alt")
    installed=$(dpkg-query -W -f='${Status} ${Version}' "$name" 2>/dev/null | sed -n 's/^install ok installed //p')
    [ -n "$installed" ] || continue
    if [[ $alt =~ \((\>=|\<=|\>\>|\<\<|=)\ *([^\)]+)\) ]]; then
      op=${BASH_REMATCH[1]} want=${BASH_REMATCH[2]}
      case $op in '>=') op=ge ;; '<=') op=le ;; '>>') op=gt ;; '<<') op=lt ;; '=') op=eq ;; esac
      dpkg --compare-versions "$installed" "$op" "$want" || continue
    fi
    satisfied=yes
  done
  [ "$satisfied" = yes ] || fail "Depends \"$dep\" is not satisfied on this system"
done

# The files, under /usr.
dpkg-deb -c "$deb" | awk '{ print $NF }' | sed 's|^\./|/|' >"$work/contents"
expected=(
  /usr/bin/tarvel200 /usr/bin/tarvelctl /usr/bin/tarvel-unitsim /usr/bin/tarvel-mkfwr
  /usr/lib/udev/rules.d/99-tarvel-units.rules
  /usr/share/applications/tarvel200.desktop
  /usr/share/icons/hicolor/scalable/apps/tarvel200.svg
  /usr/share/bash-completion/completions/tarvelctl
  /usr/share/doc/tarvel200/README.md
)
if [ "$manpages" = ON ]; then
  expected+=(/usr/share/man/man1/tarvelctl.1.gz /usr/share/man/man1/tarvel200.1.gz
             /usr/share/man/man1/tarvel-unitsim.1.gz /usr/share/man/man1/tarvel-mkfwr.1.gz)
fi
for f in "${expected[@]}"; do grep -qxF "$f" "$work/contents" || fail "the package lacks $f"; done
# Outside /usr only the station service's settings, a conffile: an upgrade keeps the administrator's.
outside() { grep -v '^/usr/' "$work/contents" | grep -v -x -e '/' -e '/etc/' -e '/etc/tarvel/' -e '/etc/tarvel/station.conf'; }
if outside | grep -q .; then
  fail "the package installs outside /usr: $(outside | head -5)"
fi
grep -qxF /usr/lib/systemd/system/tarvel-station.service "$work/contents" || fail "the package lacks the station's service unit"
dpkg-deb -I "$deb" conffiles | grep -qxF /etc/tarvel/station.conf || fail "/etc/tarvel/station.conf is not a conffile"
dpkg-deb -I "$deb" postinst | grep -q 'adduser --system' || fail "the package does not make the service's user"
dpkg-deb -c "$deb" | awk '$2 != "root/root" { bad = 1 } END { exit bad }' || fail "the package holds files not owned by root"
dpkg-deb -c "$deb" | grep ' \./usr/bin/tarvelctl$' | grep -q '^-rwxr-xr-x' || fail "tarvelctl is not installed rwxr-xr-x"

# Unpacked, the programs run.
dpkg-deb -x "$deb" "$work/root"
out=$(env -i PATH=/usr/bin:/bin "$work/root/usr/bin/tarvelctl" --version) || fail "the packaged tarvelctl does not run"
[ "$out" = "tarvelctl $version" ] || fail "the packaged tarvelctl --version printed \"$out\""
out=$(env -i PATH=/usr/bin:/bin "$work/root/usr/bin/tarvel200" --version) || fail "the packaged tarvel200 does not run"
[ "$out" = "tarvel200 $version" ] || fail "the packaged tarvel200 --version printed \"$out\""
if file "$work/root/usr/bin/tarvelctl" | grep -q 'not stripped'; then fail "the packaged programs are not stripped"; fi
dpkg-deb -e "$deb" "$work/control"
[ -x "$work/control/postinst" ] || fail "the package has no postinst for its udev rule"
sh -n "$work/control/postinst" || fail "the postinst is not a valid shell script"

echo "package test: $(wc -l <"$work/contents") entries, every expected one there"
