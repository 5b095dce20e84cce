#!/usr/bin/env bash
# Web page benchmark: the shipped korvel-server, headless, on its own copy of the
# million-call store, with the page on (WebPort, a self-signed certificate), against
# Debian's vsftpd on loopback in the same run: searches through the page's API, and the
# seats' upload burst with and without 50 listeners streaming recordings over HTTPS.
#
# usage: bench/web/run.sh [ROUNDS]   (default 5)
# KORVEL_BUILD names the build folder (default build/release); KORVEL_BENCH_RECORDS the
# million-call records.db (made once when missing); KORVEL_BENCH_NO_BUILD=1 takes the
# programs as they are.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${KORVEL_BUILD:-$root/build/release}
rounds=${1:-5}

. "$root/bench/lib/servers.sh"
build_programs korvel-server korvel-make-verifier korvel-gen-records

work=$(mktemp -d /tmp/korvel-bench-web.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

million_calls

echo "== korvel-server (headless, page on)"
dir="$work/ours"
mkdir -p "$dir/rec" "$dir/runtime" "$dir/tls"
chmod 700 "$dir/runtime"
cp "$build/src/app/korvel-server" "$dir/"
copy_records "$records" "$dir/records.db"
make_certificate "$dir/tls/key.pem" "$dir/tls/cert.pem"
password=bench-pw
verifier=$(printf '%s\n' "$password" | "$build/src/app/korvel-make-verifier")
port=$(free_port)
web_port=$(free_port)
printf 'UserName=seat\r\npassword=%s\r\nServerPort=%s\r\nRecordsPath=%s/\r\nExportRemark=False\r\nTlsCertificate=tls/cert.pem\r\nTlsKey=tls/key.pem\r\nWebPort=%s\r\n' \
  "$verifier" "$port" "$dir/rec" "$web_port" >"$dir/config.ini"
printf 'bench-web-pw\n' | "$dir/korvel-server" --web-user add bench listener >/dev/null
(cd "$dir" && exec env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$dir/runtime" \
   ./korvel-server >"$dir/out.txt" 2>"$dir/err.txt") &
pids+=("$!")
wait_listening "$port" 120 || { cat "$dir/err.txt" >&2; exit 1; }
wait_listening "$web_port" 60 || { cat "$dir/out.txt" >&2; exit 1; }
echo "FTP on 127.0.0.1:$port, page on https://127.0.0.1:$web_port/"

echo "== vsftpd"
start_vsftpd

/usr/bin/python3 "$root/bench/web/drive.py" "$rounds" "https://127.0.0.1:$web_port" "$dir/tls/cert.pem" bench bench-web-pw \
  "vsftpd=127.0.0.1:$vs_port:anonymous:bench@:up:$work/vsftpd/root/up" "ours=127.0.0.1:$port:seat:$password::$dir/rec"
