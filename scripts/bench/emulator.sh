#!/usr/bin/env bash
# skyfold-cloud against nginx: listing latency of a 10 000-item folder and GET throughput of a
# 256 MiB object, side by side in one run. Uses an already built tree (BUILD_DIR, default
# build/) with skyfold-cloud and cloud_bench; runs both servers privately in a temporary
# folder on loopback ports and removes everything afterwards.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath "${BUILD_DIR:-build}")
cloud="$build/skyfold-cloud"
bench="$build/cloud_bench"
for f in "$cloud" "$bench"; do
  [ -x "$f" ] || { echo "missing $f: build the tree first (scripts/build.sh)" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "nginx is not installed (Debian package nginx-light)" >&2; exit 1; }

work=$(mktemp -d /tmp/skyfold-cloud-bench-XXXXXX)
cloud_pid=""
nginx_pid=""
cleanup() {
  [ -n "$cloud_pid" ] && kill "$cloud_pid" 2>/dev/null && wait "$cloud_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

SKYFOLD_APP_SECRET=$(head -c 14 /dev/urandom | od -An -tx1 | tr -d ' \n')
export SKYFOLD_APP_SECRET

echo "preparing: 10 000 listing items and a 256 MiB object in $work"
src="$work/src/我的文库"
mkdir -p "$src/bench-listing" "$work/www"
(cd "$src/bench-listing" && for i in $(seq -w 1 10000); do : > "item-$i.txt"; done)
head -c $((256 << 20)) /dev/urandom > "$work/www/big.bin"
cp "$work/www/big.bin" "$src/big.bin"
"$cloud" create-user --data "$work/data" --user-info "$work/user_info" --base-url http://127.0.0.1:1 >/dev/null
"$cloud" seed --data "$work/data" --from "$work/src" >/dev/null
rm -rf "$work/src"

"$cloud" serve --data "$work/data" >"$work/cloud.log" 2>&1 &
cloud_pid=$!
for _ in $(seq 1 100); do
  grep -q "listening on" "$work/cloud.log" && break
  sleep 0.05
done
base=$(sed -n 's/^skyfold-cloud listening on //p' "$work/cloud.log")
[ -n "$base" ] || { cat "$work/cloud.log" >&2; echo "skyfold-cloud did not start" >&2; exit 1; }
sed -i "s|^base_url=.*|base_url=$base|" "$work/user_info"

# nginx as a private instance: its own prefix, config, pid and logs; a free port by trial.
user_line=""
[ "$(id -u)" = 0 ] && user_line="user $(id -un);"
for attempt in $(seq 1 20); do
  port=$((20000 + RANDOM % 40000))
  mkdir -p "$work/nginx/logs"
  cat >"$work/nginx/nginx.conf" <<CONF
$user_line
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { application/json json; }
  default_type application/octet-stream;
  server { listen 127.0.0.1:$port; root $work/www; }
}
CONF
  "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" &
  nginx_pid=$!
  sleep 0.3
  if kill -0 "$nginx_pid" 2>/dev/null; then break; fi
  nginx_pid=""
done
[ -n "$nginx_pid" ] || { cat "$work/nginx/logs/error.log" >&2; echo "nginx did not start" >&2; exit 1; }

"$bench" --user-info "$work/user_info" --nginx-url "http://127.0.0.1:$port" --nginx-root "$work/www" \
  --folder bench-listing --object big.bin
