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
  ref=$("$build/bench/bench_thumbnails_reference" "$corpus")
  ours=$("$build/bench/bench_thumbnails" "$corpus")
  echo "$ref"
  echo "$ours"
  # Result lines for bench/run: figure, ours, reference, unit, better, reference name.
  field() { echo "$1" | sed -E "s/.* ([0-9.]+) $2.*/\1/"; }
  printf 'RESULT\tthumbnails per second\t%s\t%s\tthumbnails/s\thigher\tlibvips vips_thumbnail_buffer\n' \
    "$(field "$ours" 'per s')" "$(field "$ref" 'per s')"
  printf 'RESULT\tthumbnails peak RSS\t%s\t%s\tMB\tlower\tlibvips vips_thumbnail_buffer\n' \
    "$(echo "$ours" | sed -E 's/.*peak_rss_mb ([0-9.]+).*/\1/')" "$(echo "$ref" | sed -E 's/.*peak_rss_mb ([0-9.]+).*/\1/')"
  i=$((i + 1))
done
