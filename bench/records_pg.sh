#!/usr/bin/env bash
# The production records in PostgreSQL at the size of a line's year: a server of its own in a temporary
# directory (Unix socket only; as root it runs as the postgres user), 1,000,000 records made by SQL in
# the schema tarvelctl creates, then tarvelctl report (all and by unit) and records --serial timed against
# a bare COUNT(*) of the table over the same socket (the peer).
#   bench/records_pg.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target tarvelctl >/dev/null
ctl=$(realpath "$build/src/tarvelctl")
bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
work=$(mktemp -d)
chmod 755 "$work"
as=()
if [ "$(id -u)" = 0 ]; then
  chown postgres "$work"
  as=(runuser -u postgres --)
fi
stop() { "${as[@]}" "$bin/pg_ctl" -D "$work/data" -m immediate stop >/dev/null 2>&1 || true; rm -rf "$work"; }
trap stop EXIT
"${as[@]}" "$bin/initdb" -D "$work/data" -U postgres --auth=trust >/dev/null
"${as[@]}" "$bin/pg_ctl" -D "$work/data" -l "$work/log" -w \
  -o "-c listen_addresses='' -c unix_socket_directories='$work' -c fsync=off" start >/dev/null
psql=("$bin/psql" -h "$work" -U postgres -X -q -t -A)
"${psql[@]}" -c "CREATE DATABASE line" postgres
url="postgresql://postgres@/line?host=$work"

# The schema as a station makes it: a report of the empty database creates it.
"$ctl" --dir "$work" --records "$url" report >/dev/null
"${psql[@]}" line >/dev/null <<'SQL'
INSERT INTO records (id, time, duration_ms, station, unit, port, adapter, unit_model, unit_version, mode, operation,
                     attempt, chip, project, project_sha256, image_checksums, serial, result, status, message)
SELECT md5(i::text), timestamptz '2026-09-21 00:00:00Z' + i * interval '900 milliseconds', 850,
       CASE WHEN i % 3 = 0 THEN 'line-1' ELSE 'line-2' END, i % 10 + 1, '/dev/ttyUSB' || i % 10,
       'usb-FTDI_FT232R_USB_UART_A10' || i % 10 || '-if00-port0', 'Tarvel200IMOT V1.10', 'V1.10',
       CASE WHEN i % 2 = 0 THEN 'host' ELSE 'standalone' END, 'auto', 1,
       CASE WHEN i % 4 = 0 THEN 'KF32A156KQV' ELSE 'SC92F848x' END, 'line.pmw',
       '9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08',
       'flash CRC/ACC 0x06E0/0xD85C; ACC32 0x0007D85C', 100000 + i,
       CASE WHEN i % 97 = 0 THEN 'failed' ELSE 'ok' END, CASE WHEN i % 97 = 0 THEN 49 ELSE 0 END,
       CASE WHEN i % 97 = 0 THEN '数据编程校验错误!' ELSE '编程操作成功！' END
  FROM generate_series(0, 999999) AS i;
VACUUM ANALYZE records;
SQL

seconds() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null; t1=$(date +%s.%N); awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'; }
"${psql[@]}" -c "SELECT COUNT(*) FROM records" line >/dev/null  # a warm cache for every measurement
scan=$(seconds "${psql[@]}" -c "SELECT COUNT(*), SUM(length(message)) FROM records" line)
all=$(seconds "$ctl" --dir "$work" --records "$url" report)
slowest=0
for by in unit chip day station; do
  t=$(seconds "$ctl" --dir "$work" --records "$url" report --by "$by")
  slowest=$(awk -v a="$slowest" -v b="$t" 'BEGIN { print (b > a) ? b : a }')
done
serial=$(seconds "$ctl" --dir "$work" --records "$url" records --serial 877777)
echo "postgresql: report over 1000000 records: ${all} s (slowest grouping ${slowest} s); full scan ${scan} s; records --serial ${serial} s"
