#!/usr/bin/env bash
# Soak test, apart from the test suite: the real hotami-server on loopback crawling growing
# fake boards while wrk loads its pages and deletions, restores, archive runs and repairs go
# through its routes. Prints a report; exits non-zero when a rule is broken.
# Usage: tests/soak/run.sh [seconds, default 180] [build dir, default build-bench]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-180}
build=${2:-$root/build-bench}
pool=${SOAK_POOL:-/tmp/hotami-soak-pool}
command -v wrk > /dev/null || apt-get install -y wrk

[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$build" --target hotami-server -j2 > /dev/null

if [ ! -f "$pool/.done" ]; then
  rm -rf "$pool" && mkdir -p "$pool"
  ffmpeg -loglevel error -f lavfi -i "testsrc2=size=1280x960:rate=1" -frames:v 16 -q:v 4 "$pool/j%02d.jpg"
  i=0
  for src in testsrc smptebars rgbtestsrc; do
    ffmpeg -loglevel error -f lavfi -i "$src=duration=2:size=480x270:rate=15" -pix_fmt yuv420p -y "$pool/v$i.mp4"
    i=$((i + 1))
  done
  touch "$pool/.done"
fi

exec python3 "$here/soak.py" "$build/app-dir/hotami-server" "$seconds" "$pool"
