#!/usr/bin/env bash
# Installs what is needed, builds once and runs every test in parallel.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
export BUILD_DIR
scripts/setup.sh
# The browser tests register themselves only when their node packages are present, so
# the build is configured again once they are installed.
if [ -x tests/e2e/setup.sh ]; then
  tests/e2e/setup.sh
  cmake -S . -B "$BUILD_DIR" > /dev/null
  cmake --build "$BUILD_DIR" -j "$(nproc)"
fi
cd "$BUILD_DIR"
ctest --output-on-failure -j "$(( $(nproc) * 2 ))" --timeout 900 "$@"
