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

if [ "${KORVEL_BENCH_NO_BUILD:-0}" != 1 ]; then
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$build" --target korvel-server korvel-make-verifier korvel-gen-records >/dev/null
fi

work=$(mktemp -d /tmp/korvel-bench-web.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_listening() { # port seconds
  for _ in $(seq 1 $(( ${2:-60} * 10 ))); do
    /usr/bin/python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1",int(sys.argv[1])),1).close()' "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2; return 1
}

echo "== million-call records.db"
"$build/bench/store/korvel-gen-records" >/dev/null
records=${KORVEL_BENCH_RECORDS:-$root/build/bench-data/records-1m.db}
[ -f "$records" ] || { echo "no $records" >&2; exit 1; }

echo "== korvel-server (headless, page on)"
dir="$work/ours"
mkdir -p "$dir/rec" "$dir/runtime" "$dir/tls"
chmod 700 "$dir/runtime"
cp "$build/src/app/korvel-server" "$dir/"
/usr/bin/python3 -c 'import sqlite3,sys; s=sqlite3.connect(sys.argv[1]); d=sqlite3.connect(sys.argv[2]); s.backup(d); d.close()' \
  "$records" "$dir/records.db"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$dir/tls/key.pem" -out "$dir/tls/cert.pem" 2>/dev/null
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
vs_port=$(free_port)
mkdir -p "$work/vsftpd/root/up" "$work/vsftpd/empty"
chown ftp "$work/vsftpd/root/up"
chmod 555 "$work/vsftpd/root" "$work/vsftpd/empty"
cat >"$work/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$vs_port
background=NO
anonymous_enable=YES
no_anon_password=YES
anon_root=$work/vsftpd/root
anon_upload_enable=YES
anon_umask=022
write_enable=YES
local_enable=NO
ftp_username=ftp
secure_chroot_dir=$work/vsftpd/empty
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
xferlog_enable=NO
dirmessage_enable=NO
connect_from_port_20=NO
pasv_enable=YES
pasv_min_port=10000
pasv_max_port=30000
max_clients=0
max_per_ip=0
CONF
/usr/sbin/vsftpd "$work/vsftpd.conf" &
pids+=("$!")
wait_listening "$vs_port"

/usr/bin/python3 "$root/bench/web/drive.py" "$rounds" "https://127.0.0.1:$web_port" "$dir/tls/cert.pem" bench bench-web-pw \
  "vsftpd=127.0.0.1:$vs_port:anonymous:bench@:up:$work/vsftpd/root/up" "ours=127.0.0.1:$port:seat:$password::$dir/rec"
