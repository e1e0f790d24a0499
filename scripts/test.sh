#!/usr/bin/env bash
# Installs what is needed, builds once and runs every test in parallel; then runs the
# unit and integration tests again under ASan/UBSan (scripts/sanitize.sh) and every fuzz
# target (scripts/fuzz.sh). Each stage runs even when an earlier one failed; the exit
# status is non-zero if any did. HOTAMI_SKIP_SANITIZE=1 or HOTAMI_SKIP_FUZZ=1 leave a
# stage out. Arguments go to the ctest of the normal suite.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
export BUILD_DIR

normal_suite() {
  scripts/setup.sh || return 1
  # The browser tests register themselves only when their node packages are present, so
  # the build is configured again once they are installed.
  if [ -x tests/e2e/setup.sh ]; then
    tests/e2e/setup.sh || return 1
    cmake -S . -B "$BUILD_DIR" > /dev/null || return 1
    cmake --build "$BUILD_DIR" -j "$(nproc)" || return 1
  fi
  (cd "$BUILD_DIR" && ctest --output-on-failure -j "$(( $(nproc) * 2 ))" --timeout 900 "$@")
}

summary=()
failed=0
stage() {
  local name=$1 start=$SECONDS result=ok
  shift
  echo "=== $name"
  "$@" || { result=FAILED; failed=1; }
  summary+=("$(printf '%-22s %5d s  %s' "$name" $((SECONDS - start)) "$result")")
}

stage "build and tests" normal_suite "$@"
if [ "${HOTAMI_SKIP_SANITIZE:-0}" != 1 ]; then
  stage "sanitizer tests" scripts/sanitize.sh
fi
if [ "${HOTAMI_SKIP_FUZZ:-0}" != 1 ]; then
  stage "fuzz runs" scripts/fuzz.sh
fi

echo "=== stages"
printf '%s\n' "${summary[@]}"
exit "$failed"
