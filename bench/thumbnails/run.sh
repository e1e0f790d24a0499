#!/bin/sh
# Thumbnails/s of the storage code against the in-process libvips reference, alternating runs.
# Usage: bench/thumbnails/run.sh <build dir configured with -DHOTAMI_BENCH=ON> [runs]
set -eu
build=$1
runs=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
corpus=${CORPUS:-/tmp/hotami-thumb-corpus}
[ -d "$corpus" ] || "$here/make_corpus.sh" "$corpus" 8
cmake --build "$build" --target bench_thumbnails bench_thumbnails_reference -j2 >/dev/null
i=0
while [ "$i" -lt "$runs" ]; do
  "$build/bench/bench_thumbnails_reference" "$corpus"
  "$build/bench/bench_thumbnails" "$corpus"
  i=$((i + 1))
done
