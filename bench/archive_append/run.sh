#!/usr/bin/env bash
# Usage: bench/archive_append/run.sh <build dir configured with -DHOTAMI_BENCH=ON> [runs]
set -euo pipefail
build=$1
cmake --build "$build" --target bench_archive_append -j2 >/dev/null
"$build/bench/bench_archive_append" /tmp/hotami-append-bench 200 5000000 "${2:-5}" | while read -r line; do
  echo "$line"
  # Result line for bench/run: figure, ours, reference, unit, better, reference name.
  echo "$line" | sed -nE 's/^cp ([0-9.]+) MiB\/s +append ([0-9.]+) MiB\/s.*/RESULT\tarchive append, 200 x 5 MB\t\2\t\1\tMiB\/s\thigher\tcp and one sync/p'
done
