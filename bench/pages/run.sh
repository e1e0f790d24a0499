#!/usr/bin/env bash
# Page throughput on a collection of 100,000 records over 500 threads: wrk on "/",
# "/api/images/chunk?offset=50000" and "/view/{id}" with a logged-in cookie at 1 and 16
# connections, beside the query floor (the list's SQL in the sqlite3 CLI) in the same run.
# Usage: bench/pages/run.sh <build dir> [seconds per figure]
set -euo pipefail
build=$(realpath "$1")
secs=${2:-10}
here=$(cd "$(dirname "$0")" && pwd)
work=${BENCH_WORK:-/tmp/hotami-bench-pages}
command -v wrk > /dev/null || apt-get install -y wrk
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

if [ ! -f "$work/.done" ]; then
  rm -rf "$work" && mkdir -p "$work"
  printf 'server:\n  port: %s\nauth:\n  username: admin\n  password: benchpass\n' "$port" > "$work/config.yaml"
  HOTAMI_BASE_DIR=$work timeout 5 "$build/app-dir/hotami-server" > /dev/null 2>&1 || true
  python3 "$here/make_collection.py" "$work" 100000 500
  touch "$work/.done"
fi
sed -i "s/^  port: .*/  port: $port/" "$work/config.yaml"
HOTAMI_BASE_DIR=$work "$build/app-dir/hotami-server" > /dev/null 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/login" && break; sleep 0.2; done
cookie=$(curl -s -o /dev/null -D - -d "username=admin&password=benchpass" "http://127.0.0.1:$port/login" |
  sed -n 's/^[Ss]et-[Cc]ookie: \(session=[^;]*\).*/\1/p')
[ -n "$cookie" ] || { echo "login failed" >&2; exit 1; }
code=$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: $cookie" "http://127.0.0.1:$port/")
[ "$code" = 200 ] || { echo "home page answered $code" >&2; exit 1; }
view_id=$(sqlite3 "$work/data/crawler.db" "SELECT id FROM images WHERE status != 'DELETED' ORDER BY discovered_at DESC LIMIT 1 OFFSET 50000")

floor() {
  local sql="$1" start end
  start=$(date +%s%N)
  for _ in $(seq 20); do sqlite3 "$work/data/crawler.db" "$sql" > /dev/null; done
  end=$(date +%s%N)
  echo "scale=2; ($end - $start) / 20 / 1000000" | bc
}
echo "query floor (sqlite3 CLI incl. its start, ms per run):"
page_ms=$(floor "SELECT * FROM images WHERE status NOT IN ('DELETED','HIDDEN') ORDER BY discovered_at DESC, id DESC LIMIT 60")
echo "  page    $page_ms"
echo "  count   $(floor "SELECT COUNT(*) FROM images WHERE status NOT IN ('DELETED','HIDDEN')")"
offset_ms=$(floor "SELECT * FROM images WHERE status NOT IN ('DELETED','HIDDEN') ORDER BY discovered_at DESC, id DESC LIMIT 60 OFFSET 50000")
echo "  offset  $offset_ms"

for path in "/" "/api/images/chunk?offset=50000" "/view/$view_id"; do
  for c in 1 16; do
    out=$(wrk -t "$([ "$c" -gt 1 ] && echo 2 || echo 1)" -c "$c" -d "${secs}s" --latency -H "Cookie: $cookie" "http://127.0.0.1:$port$path")
    rps=$(echo "$out" | sed -n 's/^Requests\/sec: *//p')
    p50=$(echo "$out" | awk '$1=="50%"{print $2}')
    p99=$(echo "$out" | awk '$1=="99%"{print $2}')
    non2xx=$(echo "$out" | sed -n 's/.*Non-2xx or 3xx responses: *//p')
    printf '%-34s c=%-3s %10s req/s  p50 %-9s p99 %-9s %s\n' "$path" "$c" "$rps" "$p50" "$p99" "${non2xx:+non-2xx $non2xx}"
    # Result lines for bench/run: figure, ours, reference, unit, better, reference name. The
    # reference is the page's list query alone (the offset query for the deep chunk and the viewer).
    name=$path
    [[ $path == /view/* ]] && name="/view/{id}"
    floor_ms=$([ "$path" = / ] && echo "$page_ms" || echo "$offset_ms")
    if [ "$c" = 1 ]; then
      printf 'RESULT\tpage %s, c=1, ms per request\t%s\t%s\tms\tlower\tits query in the sqlite3 CLI\n' \
        "$name" "$(echo "scale=4; 1000 / $rps" | bc)" "$floor_ms"
    else
      printf 'RESULT\tpage %s, c=%s\t%s\t%s\treq/s\thigher\tits query in the sqlite3 CLI, runs per second\n' \
        "$name" "$c" "$rps" "$(echo "scale=1; 1000 / $floor_ms" | bc)"
    fi
  done
done
