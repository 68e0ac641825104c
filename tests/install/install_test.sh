#!/usr/bin/env bash
# Installs the build into a staging prefix and uses it as a user who is not root would: the installed
# files are where they belong, tarvelctl runs from the prefix's bin with no --dir and keeps its files in
# the user's data directory (made on first use), --dir still wins, the programs' directory is never
# written, and the shell completion offers what each word takes.
#   install_test.sh BUILD_DIR VERSION MANPAGES(ON|OFF)
set -euo pipefail
build=$1 version=$2 manpages=$3

fail() {
  echo "install test: $*" >&2
  exit 1
}

work=$(mktemp -d /tmp/tarvel-install-test.XXXXXX)
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log" >&2; fail "cmake --install failed"; }

# ---- what is installed ----
expected=(
  bin/tarvel200 bin/tarvelctl bin/tarvel-unitsim bin/tarvel-mkfwr
  lib/udev/rules.d/99-tarvel-units.rules
  share/applications/tarvel200.desktop
  share/icons/hicolor/scalable/apps/tarvel200.svg
  share/bash-completion/completions/tarvelctl share/bash-completion/completions/tarvel200
  share/bash-completion/completions/tarvel-unitsim share/bash-completion/completions/tarvel-mkfwr
  share/doc/tarvel200/README.md
)
programs=(tarvelctl tarvel200 tarvel-unitsim tarvel-mkfwr)
if [ "$manpages" = ON ]; then
  for p in "${programs[@]}"; do expected+=("share/man/man1/$p.1.gz"); done
fi
for f in "${expected[@]}"; do [ -f "$prefix/$f" ] || fail "not installed: $f"; done
for p in "${programs[@]}"; do [ -x "$prefix/bin/$p" ] || fail "bin/$p is not executable"; done
if [ "$manpages" = ON ]; then
  for p in "${programs[@]}"; do
    gzip -dc "$prefix/share/man/man1/$p.1.gz" | grep -q "^\.TH \"$p\" \"1\"" || fail "$p.1.gz is not the man page of $p"
    gzip -dc "$prefix/share/man/man1/$p.1.gz" | grep -q '^\.SH NAME' || fail "$p.1.gz has no NAME section"
  done
fi
desktop-file-validate "$prefix/share/applications/tarvel200.desktop" || fail "the desktop entry is not valid"
grep -q '^Exec=tarvel200$' "$prefix/share/applications/tarvel200.desktop" || fail "the desktop entry does not start tarvel200"
grep -q '^Icon=tarvel200$' "$prefix/share/applications/tarvel200.desktop" || fail "the desktop entry names another icon"
grep -q '<svg' "$prefix/share/icons/hicolor/scalable/apps/tarvel200.svg" || fail "the icon is not an SVG picture"
grep -q 'SUBSYSTEM=="tty"' "$prefix/lib/udev/rules.d/99-tarvel-units.rules" || fail "the udev rule is not the units' rule"

# ---- tarvelctl from the prefix, as a user who is not root ----
home=$work/home
mkdir -p "$home" "$home/line"
if [ "$(id -u)" -eq 0 ]; then
  uid=$(id -u nobody) gid=$(id -g nobody)
  chown -R "$uid:$gid" "$home"
  as_user() { setpriv --reuid="$uid" --regid="$gid" --clear-groups -- env -i "$@"; }
else
  as_user() { env -i "$@"; }
fi
# tarvelctl ARGS... as the user, with XDG_DATA_HOME=$xdg when xdg is set (not even empty otherwise).
xdg=""
# It runs in the home directory, where a relative XDG_DATA_HOME would show.
ctl() {
  (cd "$home" && as_user HOME="$home" PATH=/usr/bin:/bin LANG=C.UTF-8 ${xdg:+XDG_DATA_HOME="$xdg"} "$prefix/bin/tarvelctl" "$@")
}
logs_in() { { find "$1/GenZPNxLogS" -name '*.log' 2>/dev/null || true; } | wc -l; }
mode_of() { stat -c %a "$1"; }

out=$(ctl --version) || fail "tarvelctl --version failed"
[ "$out" = "tarvelctl $version" ] || fail "tarvelctl --version printed \"$out\""

out=$(ctl chips) || fail "tarvelctl chips failed"
[[ $(tail -n 1 <<<"$out") =~ ^[0-9]+\ entries$ ]] || fail "tarvelctl chips did not end with its count: $(tail -n 2 <<<"$out")"
[ ! -e "$home/.local" ] || fail "listing the catalogue made a data directory"

# find_units DIR ARGS...: two simulated units listed in DIR/ConfigKqn.ini, and `tarvelctl ARGS... find`
# must find them both (so it reads its settings from DIR) and keep its log and records in DIR.
find_units() {
  local dir=$1
  shift
  as_user HOME="$home" PATH=/usr/bin:/bin "$prefix/bin/tarvel-unitsim" --units 2 --dir "$dir" >"$work/sim.out" 2>&1 &
  sim_pid=$!
  for _ in $(seq 200); do
    grep -q '"ports"' "$work/sim.out" && break
    kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.out" >&2; fail "tarvel-unitsim ended"; }
    sleep 0.05
  done
  grep -q '"ports"' "$work/sim.out" || fail "tarvel-unitsim did not start"
  local before
  before=$(logs_in "$dir")
  ctl "$@" --json find >"$work/find.out" 2>&1 || { cat "$work/find.out" >&2; fail "tarvelctl $* find did not find the units of $dir/ConfigKqn.ini"; }
  [ "$(grep -c '"type":"found"' "$work/find.out")" -eq 2 ] || { cat "$work/find.out" >&2; fail "tarvelctl $* find did not find both units"; }
  kill "$sim_pid"
  wait "$sim_pid" || true
  sim_pid=""
  [ "$(logs_in "$dir")" -eq $((before + 1)) ] || fail "the log of tarvelctl $* find is not in $dir/GenZPNxLogS"
  [ -f "$dir/records.sqlite3" ] || fail "the records of tarvelctl $* find are not in $dir"
}

# XDG_DATA_HOME set: the program directory is XDG_DATA_HOME/tarvel200, made on first use (private).
xdg=$home/xdg
data=$xdg/tarvel200
ctl state MCUNameEdit >"$work/state.out" 2>&1 || { cat "$work/state.out" >&2; fail "tarvelctl state failed as a user"; }
[ -d "$data" ] || fail "tarvelctl made no $data"
for d in "$xdg" "$data"; do
  [ "$(mode_of "$d")" = 700 ] || fail "$d has mode $(mode_of "$d"), not 700"
done
find_units "$data"
[ ! -e "$home/.local" ] || fail "with XDG_DATA_HOME set, files went to ~/.local too"

# XDG_DATA_HOME unset, or relative: ~/.local/share/tarvel200.
xdg=""
share=$home/.local/share/tarvel200
ctl state MCUNameEdit >"$work/state.out" 2>&1 || { cat "$work/state.out" >&2; fail "tarvelctl state failed without XDG_DATA_HOME"; }
for d in "$home/.local" "$home/.local/share" "$share"; do
  [ -d "$d" ] || fail "without XDG_DATA_HOME tarvelctl made no $d"
  [ "$(mode_of "$d")" = 700 ] || fail "$d has mode $(mode_of "$d"), not 700"
done
find_units "$share"
xdg=relative/dir
find_units "$share"
[ ! -e "$home/relative" ] || fail "a relative XDG_DATA_HOME was used"

# --dir wins.
xdg=$home/xdg
find_units "$home/line" --dir "$home/line"
[ "$(logs_in "$data")" -eq 1 ] && [ "$(logs_in "$share")" -eq 2 ] || fail "with --dir a log went to the data directory too"

# Root keeps its files in its own data directory too: never beside the installed programs.
if [ "$(id -u)" -eq 0 ]; then
  root_home=$work/root-home
  mkdir "$root_home"
  env -i HOME="$root_home" PATH=/usr/bin:/bin "$prefix/bin/tarvelctl" state MCUNameEdit >"$work/state.out" 2>&1 ||
    { cat "$work/state.out" >&2; fail "tarvelctl state failed as root"; }
  [ -d "$root_home/.local/share/tarvel200" ] || fail "root's run made no data directory in its home"
fi
[ "$(ls -A "$prefix/bin" | sort | tr '\n' ' ')" = "tarvel-mkfwr tarvel-unitsim tarvel200 tarvelctl " ] ||
  fail "the runs wrote into the programs' directory: $(ls -A "$prefix/bin")"

# ---- the shell completion ----
mkdir "$work/files"
touch "$work/files/app.hex" "$work/files/notes.txt" "$work/files/line.pmw"
# complete WORD... : what the completion offers for the last word (the current one), one per line.
complete_words() {
  (cd "$work/files" && HOME="$home" bash -c '
    source /usr/share/bash-completion/bash_completion
    source "$1/share/bash-completion/completions/tarvelctl"
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    "$(complete -p "${COMP_WORDS[0]##*/}" | sed "s/.*-F \([^ ]*\) .*/\1/")" "${COMP_WORDS[0]}" "${COMP_WORDS[-1]}" "${COMP_WORDS[-2]}"
    printf "%s\n" "${COMPREPLY[@]}" | sort' _ "$prefix" "$@")
}
# offers WANT WORD...: the completion of WORD... includes WANT (a line); lacks WANT WORD...: it does not.
offers() {
  local want=$1
  shift
  complete_words "$@" | grep -qxF -- "$want" || fail "completing \"$*\" does not offer $want: $(complete_words "$@" | head -20 | tr '\n' ' ')"
}
lacks() {
  local want=$1
  shift
  ! complete_words "$@" | grep -qxF -- "$want" || fail "completing \"$*\" offers $want"
}
ctlpath=$prefix/bin/tarvelctl
offers download "$ctlpath" dow
offers set-option-bytes "$ctlpath" --json set
offers --answer "$ctlpath" --an
offers Cancel "$ctlpath" --answer ""
offers eep "$ctlpath" view ""
# chip names come from the catalogue tarvelctl lists
chip=$(env -i PATH=/usr/bin:/bin "$ctlpath" chips | awk 'NR == 2 { print substr($0, 16) }' | awk '{ print $1 }')
[ -n "$chip" ] || fail "no chip name in tarvelctl chips"
offers "$chip" "$ctlpath" chip "${chip:0:3}"
offers "$chip" "$ctlpath" find select ""
lacks download "$ctlpath" chip ""
# control names for set (with their "="), every control for state
offers ChkBoxEEP= "$ctlpath" set ChkBox
lacks DevButton= "$ctlpath" set ""
offers DevButton "$ctlpath" state ""
offers StatusBar1 "$ctlpath" state MCUNameEdit ""
# files where a file is expected, object files for load, projects for project-load; then the next action
offers app.hex "$ctlpath" load ""
lacks notes.txt "$ctlpath" load ""
offers notes.txt "$ctlpath" save ""
offers line.pmw "$ctlpath" project-load ""
lacks app.hex "$ctlpath" project-load ""
offers --offset "$ctlpath" load app.hex --
offers auto "$ctlpath" load app.hex ""
lacks auto "$ctlpath" read-range ""
offers OFF "$ctlpath" unattended line.pmw ""
offers line.pmw "$prefix/bin/tarvel200" ""
offers --units "$prefix/bin/tarvel-unitsim" --un

echo "install test: installed into a staging prefix and used from there"
