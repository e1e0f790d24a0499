#!/bin/sh
# Usage: bench/archive_append/run.sh <build dir configured with -DHOTAMI_BENCH=ON> [runs]
set -eu
build=$1
cmake --build "$build" --target bench_archive_append -j2 >/dev/null
"$build/bench/bench_archive_append" /tmp/hotami-append-bench 200 5000000 "${2:-5}"
