#!/bin/sh
# Serving 1 GiB over loopback: a loose file and the same bytes as an archived member, from
# hotami-server, side by side with nginx (sendfile) serving the loose file; curl to /dev/null.
# Usage: bench/serve/run.sh <build dir with hotami-server> [runs]
# Needs an image record in the server's database that points at the medium; the script
# makes a private BASE_DIR with its own config.yaml (port, user), starts the server there,
# inserts two records with sqlite3 and logs in.
set -eu
build=$1
runs=${2:-3}
here=$(cd "$(dirname "$0")" && pwd)
"$here/setup.sh"
work=$(mktemp -d /tmp/hotami-serve-XXXXXX)
trap 'kill $server_pid $nginx_pid 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/www" "$work/base/data/archives"
head -c 1073741824 /dev/urandom > "$work/www/medium.bin"

# nginx on its own port, sendfile on.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
nport=$(free_port)
cat > "$work/nginx.conf" <<CONF
user root; daemon off; worker_processes 1; pid $work/nginx.pid; error_log $work/nginx.err;
events { worker_connections 64; }
http { access_log off; sendfile on; tcp_nopush on;
  server { listen 127.0.0.1:$nport; root $work/www; } }
CONF
nginx -c "$work/nginx.conf" & nginx_pid=$!

# The archived copy: a stored member, so it is served from its byte run.
python3 - "$work" <<'PY'
import sys, zipfile
w = sys.argv[1]
with zipfile.ZipFile(w + "/base/data/archives/thread_1.zip", "w", zipfile.ZIP_STORED, allowZip64=True) as z:
    z.write(w + "/www/medium.bin", "res_1/medium.icvault")
PY

port=$(free_port)
printf 'server:\n  host: 127.0.0.1\n  port: %s\nauth:\n  username: bench\n  password: bench-pass\n' "$port" > "$work/base/config.yaml"
HOTAMI_BASE_DIR="$work/base" "$build/app-dir/hotami-server" > "$work/server.log" 2>&1 & server_pid=$!
sleep 3
db="$work/base/data/crawler.db"
sqlite3 "$db" "INSERT INTO threads(id,url,board_type,last_res_no,full_scan_done,enabled,fast_mode,created_at) VALUES(1,'https://example.com/t','generic',0,0,0,0,'2024-01-01 00:00:00');"
sqlite3 "$db" "INSERT INTO images(id,thread_id,res_no,res_url,image_url,discovered_at,file_path,content_type,status,save_status,is_rare) VALUES
 (1,1,1,'u','u1','2024-01-01 00:00:00','$work/www/medium.bin','video/mp4','UNCONFIRMED','SAVED',0),
 (2,1,1,'u','u2','2024-01-01 00:00:00','zip:$work/base/data/archives/thread_1.zip#res_1/medium.icvault','video/mp4','UNCONFIRMED','SAVED',0);"
jar="$work/cookies"
curl -s -c "$jar" -o /dev/null -d "username=bench&password=bench-pass" "http://127.0.0.1:$port/login"

measure() { curl -s -b "$jar" -o /dev/null -w '%{speed_download}\n' "$1" | awk '{printf "%.0f", $1/1048576}'; }
i=0
while [ "$i" -lt "$runs" ]; do
  n=$(measure "http://127.0.0.1:$nport/medium.bin")
  l=$(measure "http://127.0.0.1:$port/original/1")
  a=$(measure "http://127.0.0.1:$port/original/2")
  echo "nginx $n MiB/s  loose $l MiB/s  archived $a MiB/s"
  # Result lines for bench/run: figure, ours, reference, unit, better, reference name.
  printf 'RESULT\tserve 1 GiB, loose file\t%s\t%s\tMiB/s\thigher\tnginx sendfile\n' "$l" "$n"
  printf 'RESULT\tserve 1 GiB, archived member\t%s\t%s\tMiB/s\thigher\tnginx sendfile\n' "$a" "$n"
  i=$((i + 1))
done
