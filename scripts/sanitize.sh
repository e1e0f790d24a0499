#!/usr/bin/env bash
# Builds the unit and integration tests a second time under AddressSanitizer and
# UndefinedBehaviorSanitizer (GCC) into build-sanitize/ and runs them, leak detection on.
# Browser tests and benchmarks are left out. Arguments go to ctest.
#
# The build is kept cheap: -O1 with line tables only (-g1) instead of -O2 -g, only the
# test programs and what they run, one precompiled header shared by every target.
set -euo pipefail
cd "$(dirname "$0")/.."
SANITIZE_DIR=${SANITIZE_DIR:-build-sanitize}
JOBS=${JOBS:-$(nproc)}

start=$SECONDS
cmake -S . -B "$SANITIZE_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O1 -g1" -DCMAKE_C_FLAGS_RELEASE="-O1 -g1" \
  -DHOTAMI_SANITIZE=ON -DHOTAMI_PCH=ON -DHOTAMI_BENCH=OFF -DHOTAMI_TESTS=ON > /dev/null
cmake --build "$SANITIZE_DIR" --target hotami_tests -j "$JOBS"
build_seconds=$((SECONDS - start))

# Leak detection stays on: the suite runs clean with it, no suppressions needed.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:check_initialization_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

start=$SECONDS
status=0
(cd "$SANITIZE_DIR" && ctest --output-on-failure -L '^gtest$' -j "$((JOBS * 2))" --timeout 900 "$@") || status=$?
echo "sanitizer build: ${build_seconds} s, sanitizer tests: $((SECONDS - start)) s"
exit "$status"
