#!/usr/bin/env bash
# Runs the station page's browser test: installs its npm packages when they are missing or older than
# package-lock.json, then runs station_page_test.mjs with the arguments given
# (--tarvelctl PATH --unitsim PATH --screenshots DIR). scripts/install-deps.sh installs node and chromium;
# without them this fails loudly rather than skipping, so that a broken set-up shows.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

chromium="${CHROMIUM:-/usr/bin/chromium}"
command -v node >/dev/null || { echo "station page test: node is not installed (run scripts/install-deps.sh)" >&2; exit 1; }
command -v npm >/dev/null || { echo "station page test: npm is not installed (run scripts/install-deps.sh)" >&2; exit 1; }
[ -x "$chromium" ] || { echo "station page test: no Chromium at $chromium (run scripts/install-deps.sh)" >&2; exit 1; }
node -e 'process.exit(Number(process.versions.node.split(".")[0]) >= 18 ? 0 : 1)' ||
  { echo "station page test: node $(node --version) is too old, 18 or newer is needed" >&2; exit 1; }

# One install at a time (two build trees may run their tests at once); the stamp is the lock file
# the packages were installed from.
exec 9>"$here/node_modules.lock"
flock 9
if ! cmp -s "$here/package-lock.json" "$here/node_modules/.installed-from-lock" 2>/dev/null; then
  echo "station page test: installing npm packages"
  (cd "$here" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
  cp "$here/package-lock.json" "$here/node_modules/.installed-from-lock"
fi
exec 9>&-

export CHROMIUM="$chromium"
exec node "$here/station_page_test.mjs" "$@"
