#!/usr/bin/env bash
# Load on the transaction server: steps 1, 2 and 4 at 10, 50 and 200 clients,
# on kept-alive and on new connections (requests per second, p50 and p99 of
# the answer time, errors, requests unanswered within 10 s), steps 1 and 2 at
# 200 new connections a second (each request started on time, answered or
# not), then 10 clients while 1,100 connections send their headers a byte a
# second. First the
# built-in server (plain http, its default limits), then the deployment of
# tools/demo-server/deploy/ (nginx with TLS in front of gunicorn with
# DLMDEMO_WORKERS workers, 4 unless set) when nginx and gunicorn are there.
# LOAD_SECONDS (3 unless set) is the length of each measurement.
# Goal (deployment): at 200 new connections a second nothing unanswered and
# p99 under 300 ms for steps 1 and 2; the slow connections stop nobody.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
LOAD_SECONDS="${LOAD_SECONDS:-3}"
SERVER="$ROOT/tools/demo-server"

load() { /usr/bin/python3 "$ROOT/bench/lib/httpload.py" "$@" --seconds "$LOAD_SECONDS"; }

matrix() {  # base, extra httpload options...
  for step in step1 step2 step4; do
    for clients in 10 50 200; do
      load "$@" --step "$step" --clients "$clients"
      load "$@" --step "$step" --clients "$clients" --new-connections
    done
  done
  load "$@" --step step1 --rate 200
  load "$@" --step step2 --rate 200
  load "$@" --step step1 --clients 10 --slow 1100
}

"$SERVER/dlm-demo-server" make-catalog "$work/catalog" >/dev/null

echo "-- built-in server, plain http"
start_server --catalog "$work/catalog"
matrix "$base"
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""

if ! [ -x /usr/sbin/nginx ] || ! /usr/bin/python3 -c 'import gunicorn' 2>/dev/null; then
  echo "-- deployment: nginx or gunicorn is not installed (./dev setup installs them), skipped"
  exit 0
fi
echo "-- nginx (TLS) in front of gunicorn, ${DLMDEMO_WORKERS:-4} workers"
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port)
upstream="127.0.0.1:$(free_port)"
"$SERVER/dlm-demo-server" mirror-tree "$work/catalog" "$work/mirrors"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=127.0.0.1" \
  -addext "subjectAltName=IP:127.0.0.1" -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
printf '{"catalog": "%s", "work": "%s", "public_base": "https://127.0.0.1:%s/", "mirrors": {"1": "https://127.0.0.1:%s/"}}\n' \
  "$work/catalog" "$work/gunicorn" "$port" "$port" >"$work/server.json"
DLMDEMO_CONFIG="$work/server.json" DLMDEMO_BIND="$upstream" DLMDEMO_WORKERS="${DLMDEMO_WORKERS:-4}" \
  /usr/bin/python3 -m gunicorn -c "$SERVER/deploy/gunicorn.conf.py" --chdir "$SERVER" dlmdemo.wsgi:application \
  2>"$work/gunicorn.err" &
gunicorn_pid=$!
# Every client here comes from one address: the per-address connection limit is lifted.
sed -e "s|@LISTEN@|127.0.0.1:$port|; s|@SERVER_NAME@|127.0.0.1|; s|@MIRROR_NAME@|mirror1.invalid|" \
    -e "s|@CERT@|$work/cert.pem|; s|@KEY@|$work/key.pem|; s|@UPSTREAM@|$upstream|; s|@MIRRORS@|$work/mirrors|" \
    -e "s|limit_conn dlm_clients 64;|limit_conn dlm_clients 4096;|" \
    "$SERVER/deploy/nginx-site.conf" >"$work/site.conf"
mkdir -p "$work/nginx"
{
  [ "$(id -u)" -ne 0 ] || echo "user root;"
  echo "daemon off; worker_processes auto; pid $work/nginx/pid; error_log $work/nginx/error.log;"
  echo "worker_rlimit_nofile 8192; events { worker_connections 4096; }"
  echo "http { access_log off; client_body_temp_path $work/nginx/body; proxy_temp_path $work/nginx/proxy;"
  echo "  fastcgi_temp_path $work/nginx/f; uwsgi_temp_path $work/nginx/u; scgi_temp_path $work/nginx/s;"
  echo "  include $work/site.conf; }"
} >"$work/nginx.conf"
/usr/sbin/nginx -p "$work/nginx" -c "$work/nginx.conf" 2>"$work/nginx.err" &
nginx_pid=$!
stop_deployment() { kill "$nginx_pid" "$gunicorn_pid" 2>/dev/null || true; wait 2>/dev/null || true; cleanup; }
trap stop_deployment EXIT
deadline=$((SECONDS + 60))
until grep -q "Listening at" "$work/gunicorn.err" && \
      /usr/bin/python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null; do
  if [ $SECONDS -ge $deadline ]; then echo "deployment did not start:"; cat "$work/gunicorn.err" "$work/nginx.err"; exit 1; fi
  sleep 0.2
done
matrix "https://127.0.0.1:$port/" --cafile "$work/cert.pem"
