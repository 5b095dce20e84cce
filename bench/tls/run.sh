#!/usr/bin/env bash
# FTPS upload benchmark: the shipped korvel-server (headless, and under Xvfb with its
# window) against Debian's vsftpd with ssl_enable=YES, side by side on loopback in one
# run, all over explicit TLS with protected data. Prints per-round figures, medians and
# ratios.
#
# usage: bench/tls/run.sh [ROUNDS] [BIG_MIB]
#   ROUNDS   rounds per server, order rotating (default 3)
#   BIG_MIB  size of the single big upload in MiB (default 1024)
# KORVEL_BUILD names the release build folder holding src/app/korvel-server (default
# build/release, built by scripts/build release when missing).
# KORVEL_BENCH_XVFB=0 leaves out the run under Xvfb.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${KORVEL_BUILD:-$root/build/release}
rounds=${1:-3}
big_mib=${2:-1024}
seats=20 uploads=50 size=65536

[ -x "$build/src/app/korvel-server" ] || (cd "$root" && bash scripts/build release >/dev/null)

work=$(mktemp -d /tmp/korvel-bench-tls.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
. "$root/bench/lib/servers.sh"

echo "== certificate (self-signed, EC P-256, for 127.0.0.1), used by both servers"
make_certificate "$work/key.pem" "$work/cert.pem"

password=bench-pw
verifier=$(printf '%s\n' "$password" | "$build/src/app/korvel-make-verifier")

# start_ours NAME [DISPLAY]: the shipped program in a program folder of its own, TLS
# required; its own runtime folder, so another copy running on this machine does not
# make it exit as a second instance.
servers=()
start_ours() {
  local name=$1 display=${2:-} dir="$work/$1" port
  port=$(free_port)
  mkdir -p "$dir/rec" "$dir/runtime"
  chmod 700 "$dir/runtime"
  cp "$build/src/app/korvel-server" "$dir/"
  printf 'UserName=seat\r\npassword=%s\r\nServerPort=%s\r\nRecordsPath=%s/rec/\r\nExportRemark=False\r\n' \
    "$verifier" "$port" "$dir" > "$dir/config.ini"
  printf 'TlsCertificate=%s\r\nTlsKey=%s\r\nRequireTls=True\r\n' "$work/cert.pem" "$work/key.pem" >> "$dir/config.ini"
  if [ -n "$display" ]; then
    (cd "$dir" && exec env -u WAYLAND_DISPLAY DISPLAY="$display" XDG_RUNTIME_DIR="$dir/runtime" ./korvel-server \
      >"$dir/out" 2>&1) &
  else
    (cd "$dir" && exec env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$dir/runtime" ./korvel-server >"$dir/out" 2>&1) &
  fi
  pids+=($!)
  wait_listening "$port"
  echo "$name: korvel-server listening on 127.0.0.1:$port"
  servers+=("$name=127.0.0.1:$port:seat:$password:$dir/rec:")
}

echo "== korvel-server"
start_ours ours-headless
if [ "${KORVEL_BENCH_XVFB:-1}" != 0 ]; then
  display=":$(( (RANDOM % 400) + 100 ))"
  Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  sleep 1
  start_ours ours-xvfb "$display"
fi

echo "== vsftpd (ssl_enable=YES)"
# As bench/intake, plus TLS forced for logins and data, as ours; strong ciphers (its
# default list is 3DES only); data connections that do not resume are accepted, as ours.
start_vsftpd "ssl_enable=YES
allow_anon_ssl=YES
force_anon_logins_ssl=YES
force_anon_data_ssl=YES
rsa_cert_file=$work/cert.pem
rsa_private_key_file=$work/key.pem
ssl_ciphers=HIGH
require_ssl_reuse=NO"
echo "vsftpd listening on 127.0.0.1:$vs_port"
servers+=("vsftpd=127.0.0.1:$vs_port:anonymous:bench@:$work/vsftpd/root/up:up")

echo "== $rounds rounds over TLS: one ${big_mib} MiB upload; $seats seats x $uploads uploads of $size bytes"
/usr/bin/python3 "$root/bench/tls/drive.py" "$rounds" "$seats" "$uploads" "$size" "$big_mib" "$work/cert.pem" \
  "${servers[@]}"
