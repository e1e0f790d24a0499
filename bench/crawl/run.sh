#!/usr/bin/env bash
# A crawl pass over a local thread of 200 media (large JPEGs, alpha PNGs, animated GIFs and a
# few videos) with every pause at zero, against the floor of the same work done by standard
# tools in the same run: curl downloading each file, vipsthumbnail making each WEBP
# thumbnail, ffmpeg taking each video frame.
# Usage: bench/crawl/run.sh <build dir with -DHOTAMI_BENCH=ON> [runs]
set -euo pipefail
build=$(realpath "$1")
runs=${2:-1}
here=$(cd "$(dirname "$0")" && pwd)
work=${BENCH_WORK:-/tmp/hotami-bench-crawl}
corpus=$work/corpus
mkdir -p "$work"

if [ ! -f "$corpus/.done" ]; then
  rm -rf "$corpus" && mkdir -p "$corpus"
  "$here/../thumbnails/make_corpus.sh" "$corpus/base" 10 > /dev/null
  for i in 0 1 2 3 4; do
    ffmpeg -loglevel error -f lavfi -i "testsrc=duration=5:size=1280x720:rate=25" -pix_fmt yuv420p -y "$corpus/base/clip_$i.mp4"
  done
  # 200 media: the 35 base files repeated under distinct names.
  n=0
  while [ "$n" -lt 200 ]; do
    for f in "$corpus"/base/*; do
      [ "$n" -ge 200 ] && break
      cp "$f" "$corpus/m$n.${f##*.}"
      n=$((n + 1))
    done
  done
  rm -rf "$corpus/base"
  touch "$corpus/.done"
fi

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
{
  echo "<html><head><title>bench</title></head><body>"
  i=1
  for f in $(ls "$corpus" | sort -V); do
    echo "<dl><dt>$i ：名無し</dt><dd>http://media.bench.test/$f</dd></dl>"
    i=$((i + 1))
  done
  echo "</body></html>"
} > "$corpus/thread.html"
(cd "$corpus" && exec python3 -m http.server "$port" --bind 127.0.0.1 > /dev/null 2>&1) &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
sleep 1

floor() {
  local out=$work/floor && rm -rf "$out" && mkdir -p "$out"
  local start=$(date +%s.%N)
  local urls=()
  for f in $(ls "$corpus" | grep -v thread.html); do urls+=(-o "$out/$f" "http://127.0.0.1:$port/$f"); done
  curl -s "${urls[@]}"
  for f in "$out"/*; do
    case "$f" in
      *.mp4) ffmpeg -loglevel error -ss 1.0 -i "$f" -frames:v 1 -f image2pipe -vcodec png - > "$f.png" &&
             vipsthumbnail "$f.png" -s 400 -o "%s_thumb.webp[Q=80]" ;;
      *) vipsthumbnail "$f" -s 400 -o "%s_thumb.webp[Q=80]" ;;
    esac
  done
  echo "$(date +%s.%N) - $start" | bc
}

for r in $(seq "$runs"); do
  ours=$("$build/bench/bench_crawl_pass" "$work/app" "http://media.bench.test/thread.html" "media.bench.test:80:127.0.0.1:$port")
  ours_s=$(echo "$ours" | sed -E 's/.*seconds=([0-9.]+).*/\1/')
  floor_s=$(floor)
  echo "run $r: $ours"
  echo "run $r: floor seconds=$floor_s ratio=$(echo "scale=2; $ours_s / $floor_s" | bc)"
  # Result line for bench/run: figure, ours, reference, unit, better, reference name.
  printf 'RESULT\tcrawl pass, 200 media\t%s\t%s\ts\tlower\tcurl + vipsthumbnail + ffmpeg\n' "$ours_s" "$floor_s"
done
