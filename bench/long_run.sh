#!/usr/bin/env bash
# A long production run: ten simulated units programming chips on their own, tarvelctl watching, until
# every unit has done its share (100,000 parts by default; every 97th part of each unit fails). Prints
# tarvelctl's memory every 30 s, then checks that the counts are exact (every unit's OK and NG against
# the parts it was told to do) and that memory stayed flat once the panel's bound was reached.
#   bench/long_run.sh [PARTS_PER_UNIT] [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
per_unit=${1:-10000}
build=${2:-build}
cmake -S . -B "$build" -G Ninja -Wno-dev >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target tarvelctl tarvel-unitsim >/dev/null
sim=$build/tools/unitsim/tarvel-unitsim
ctl=$build/src/tarvelctl
work=$(mktemp -d)
cleanup() {
  if [ -n "${simpid:-}" ]; then kill "$simpid" 2>/dev/null || true; wait "$simpid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

head -c 16384 /dev/urandom >"$work/fw.bin"
every=0.06  # a part every 60 ms per unit: about 167 parts a second from ten units
fails=()
for k in $(seq 1 10); do for c in $(seq 97 97 "$per_unit"); do fails+=(--fail-cycle "$k:$c:0x31"); done; done
"$sim" --units 10 --dir "$work" --insert-every "$every" --cycles "$per_unit" "${fails[@]}" >"$work/ports.json" &
simpid=$!
for _ in $(seq 50); do [ -s "$work/ports.json" ] && break; sleep 0.1; done

expected_ng=$((per_unit / 97))
expected_ok=$((per_unit - expected_ng))
# Generous: the parts' time plus a minute.
seconds=$(awk -v n="$per_unit" -v e="$every" 'BEGIN { printf "%d", n * e * 1.3 + 60 }')
echo "ten units, $per_unit parts each (OK $expected_ok, NG $expected_ng each), waiting up to $seconds s"
"$ctl" --dir "$work" select SC92F848x load "$work/fw.bin" find set ChkBoxAuto=1 download wait "$seconds" \
  >/dev/null 2>"$work/stderr.txt" &
ctlpid=$!
start=$(date +%s)
samples=()
while kill -0 "$ctlpid" 2>/dev/null; do
  sleep 30
  rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$ctlpid/status" 2>/dev/null || true)
  [ -z "$rss" ] && break
  samples+=("$rss")
  done_parts=$(grep -c "Progrmming Completed" "$work"/GenZPNxLogS/*.log 2>/dev/null || echo 0)
  echo "$(( $(date +%s) - start )) s: tarvelctl RSS $((rss / 1024)) MB, $done_parts parts in the log"
  # Every unit has done its share: end the wait early.
  if [ "$done_parts" -ge $((per_unit * 10)) ]; then kill -TERM "$ctlpid"; fi
done
wait "$ctlpid" || true

status=0
for k in $(seq 1 10); do
  line=$(grep "^  C$k " "$work/stderr.txt" || true)
  ok=$(sed -n 's/.*OK=\([0-9]*\).*/\1/p' <<<"$line")
  ng=$(sed -n 's/.*NG=\([0-9]*\).*/\1/p' <<<"$line")
  if [ "$ok" != "$expected_ok" ] || [ "$ng" != "$expected_ng" ]; then
    echo "unit $k: OK=$ok NG=$ng, expected OK=$expected_ok NG=$expected_ng"; status=1
  fi
done
[ $status = 0 ] && echo "counts exact on all ten units"
if [ ${#samples[@]} -ge 4 ]; then
  half=$(( ${#samples[@]} / 2 ))
  first=${samples[$half]}
  last=${samples[-1]}
  peak=$(printf '%s\n' "${samples[@]}" | sort -n | tail -1)
  echo "RSS: at half time $((first / 1024)) MB, at the end $((last / 1024)) MB, peak $((peak / 1024)) MB"
  # Flat: the second half grows by less than 16 MB.
  if [ $((last - first)) -gt 16384 ]; then echo "memory grew in the second half"; status=1; fi
fi
exit $status
