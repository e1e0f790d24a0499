#!/usr/bin/env bash
# Start-up time and resident memory of hotami-server beside python3 -m http.server, and its
# memory after one crawl pass over a small local thread (camera JPEGs, alpha PNGs, animated
# GIFs, one video).
# Usage: bench/startup/run.sh <build dir> [rounds]
set -euo pipefail
build=$(realpath "$1")
rounds=${2:-3}
here=$(cd "$(dirname "$0")" && pwd)
work=${BENCH_WORK:-/tmp/hotami-bench-startup}
media=$work/media
cmake --build "$build" --target hotami-server -j2 > /dev/null

if [ ! -f "$media/.done" ]; then
  rm -rf "$media" && mkdir -p "$media"
  "$here/../thumbnails/make_corpus.sh" "$media" 2 > /dev/null
  ffmpeg -loglevel error -f lavfi -i "testsrc=duration=3:size=640x360:rate=25" -pix_fmt yuv420p -y "$media/clip.mp4"
  {
    echo "<html><head><title>startup</title></head><body>"
    i=1
    for f in $(ls "$media" | grep -v '\.html$' | sort); do
      echo "<dl><dt>$i ：名無し</dt><dd>http://media.startup.test/$f</dd></dl>"
      i=$((i + 1))
    done
    echo "</body></html>"
  } > "$media/thread.html"
  touch "$media/.done"
fi

python3 "$here/startup.py" "$build/app-dir/hotami-server" "$work" "$media" "$rounds"
