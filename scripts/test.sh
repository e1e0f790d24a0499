#!/usr/bin/env bash
# Installs what is needed, builds once and runs every test in parallel.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build} scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
if [ -x tests/e2e/setup.sh ]; then tests/e2e/setup.sh; fi
cd "$BUILD_DIR"
ctest --output-on-failure -j "$(( $(nproc) * 2 ))" --timeout 900 "$@"
