#!/usr/bin/env bash
# Back-to-back downloads, each run ending as soon as its units are done: every run's restart must reach
# every unit (the simulator counts them). 200 runs on four units by default.
#   bench/restarts.sh [RUNS] [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-200}
build=${2:-build}
cmake -S . -B "$build" -G Ninja -Wno-dev >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target e2e_tests tarvelctl tarvel-unitsim >/dev/null
TARVEL_CLOSING_RUNS=$runs "$build/tests/e2e/e2e_tests" --gtest_filter='Closing.*'
