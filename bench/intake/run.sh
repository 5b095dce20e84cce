#!/usr/bin/env bash
# Upload benchmark: the shipped korvel-server (headless, and with its window on Xvfb),
# each on its own copy of a million-call store, against Debian's vsftpd, side by side
# on loopback in one run. Prints per-round figures, medians, ranges and ratios.
#
# usage: bench/intake/run.sh [ROUNDS] [BIG_MIB] [SOAK]
#   ROUNDS   rounds per server, order rotating (default 5)
#   BIG_MIB  size of the single big upload in MiB (default 1024; 0 leaves it out)
#   SOAK     uploads of the memory measurement (default 20000; 0 leaves it out)
# KORVEL_BUILD names the build folder (default build/release, as scripts/build makes it).
# KORVEL_BENCH_RECORDS may name the million-call records.db (made once when missing).
# KORVEL_BENCH_MODES: which of our servers run (default "headless windowed"); "shared"
#   adds two headless servers on one PostgreSQL store holding the same million calls (a
#   throwaway cluster), measured one by one and together.
# KORVEL_BENCH_PG_DELAY_MS: with "shared", the servers (and the copy into the store)
#   reach PostgreSQL over TCP through tests/support/delay_relay.py, which holds every
#   byte this many milliseconds each way: sites at a distance from their database.
# KORVEL_BENCH_NO_BUILD=1 takes the programs in KORVEL_BUILD as they are.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${KORVEL_BUILD:-$root/build/release}
rounds=${1:-5}
big_mib=${2:-1024}
soak=${3:-20000}
modes=${KORVEL_BENCH_MODES:-headless windowed}
seats=20 uploads=50 size=65536 seq=200

. "$root/bench/lib/servers.sh"
build_programs korvel-server korvel-make-verifier korvel-gen-records

work=$(mktemp -d /tmp/korvel-bench-intake.XXXXXX)
pids=()
pgdir=""
cleanup() {
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true
  done
  [ -z "$pgdir" ] || bash "$root/scripts/pg-scratch" stop "$pgdir"
  rm -rf "$work"
}
trap cleanup EXIT

million_calls

password=bench-pw
verifier=$(printf '%s\n' "$password" | "$build/src/app/korvel-make-verifier")
specs=()

# One program folder per mode: the program works in its own folder (config.ini,
# records.db, recordings, logs), and each instance gets a runtime folder of its own so
# the single-instance lock does not see the other one.
start_ours() { # mode [StoreUrl]
  local mode=$1 dir="$work/$1" port
  mkdir -p "$dir/rec" "$dir/runtime"
  chmod 700 "$dir/runtime"
  cp "$build/src/app/korvel-server" "$dir/"
  [ -n "${2:-}" ] || copy_records "$records" "$dir/records.db"
  port=$(free_port)
  printf 'UserName=seat\r\npassword=%s\r\nServerPort=%s\r\nRecordsPath=%s/\r\nExportRemark=False\r\n' \
    "$verifier" "$port" "$dir/rec" >"$dir/config.ini"
  [ -z "${2:-}" ] || printf 'StoreUrl=%s\r\n' "$2" >>"$dir/config.ini"
  if [ "$mode" = windowed ]; then
    (cd "$dir" && exec env -u QT_QPA_PLATFORM -u WAYLAND_DISPLAY DISPLAY="$display" XDG_RUNTIME_DIR="$dir/runtime" \
       ./korvel-server >"$dir/out.txt" 2>"$dir/err.txt") &
  else
    (cd "$dir" && exec env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$dir/runtime" \
       ./korvel-server >"$dir/out.txt" 2>"$dir/err.txt") &
  fi
  local server=$!
  pids+=("$server")
  wait_listening "$port" 120 || { cat "$dir/err.txt" >&2; exit 1; }
  echo "korvel-server $mode on 127.0.0.1:$port (pid $server)"
  specs+=("$mode=127.0.0.1:$port:seat:$password:$dir/rec:$server:")
}

display=""
if [[ " $modes " == *" windowed "* ]]; then
  for n in $(seq 90 120); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { display=":$n"; break; }
  done
  Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=("$!")
  for _ in $(seq 1 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
  echo "Xvfb on $display"
fi

echo "== vsftpd"
start_vsftpd
echo "listening on 127.0.0.1:$vs_port"

# Two servers on one shared store: a throwaway PostgreSQL cluster (shared buffers as the
# README advises for a million calls), the million calls copied in as a user moves
# over (korvel-server --copy-store).
start_shared() {
  pgdir=$(mktemp -d /tmp/korvel-bench-pg.XXXXXX)
  rmdir "$pgdir"
  local url
  url=$(bash "$root/scripts/pg-scratch" start "$pgdir" shared_buffers=512MB)
  if [ -n "${KORVEL_BENCH_PG_DELAY_MS:-}" ]; then
    /usr/bin/python3 "$root/tests/support/delay_relay.py" "$pgdir/.s.PGSQL.$(cat "$pgdir/port")" \
      "$KORVEL_BENCH_PG_DELAY_MS" --no-stdin >"$work/relay.out" 2>&1 &
    pids+=("$!")
    for _ in $(seq 1 100); do grep -q '^PORT ' "$work/relay.out" && break; sleep 0.1; done
    url="postgresql://korvel@127.0.0.1:$(awk '/^PORT /{print $2}' "$work/relay.out")/korvel"
    echo "PostgreSQL through a relay holding every byte ${KORVEL_BENCH_PG_DELAY_MS} ms each way: $url"
  fi
  mkdir -p "$work/copy"
  cp "$build/src/app/korvel-server" "$work/copy/"
  copy_records "$records" "$work/copy/records.db"
  echo "copying the million calls into $url"
  local t0 t1
  t0=$(date +%s.%N)
  "$work/copy/korvel-server" --copy-store "$url" | tail -1
  t1=$(date +%s.%N)
  echo "copy-store: $(/usr/bin/python3 -c "print(round($t1 - $t0, 1))") s"
  rm -rf "$work/copy"
  start_ours shared-a "$url"
  start_ours shared-b "$url"
  specs+=("shared-a+b=+shared-a+shared-b")
}

echo "== korvel-server"
for mode in $modes; do
  if [ "$mode" = shared ]; then start_shared; else start_ours "$mode"; fi
done

echo "== $rounds rounds: one ${big_mib} MiB upload; $seats seats x $uploads uploads of $size bytes; $seq sequential uploads of 4 KiB"
KORVEL_BENCH_DISK_DIR="$work/disk" /usr/bin/python3 "$root/bench/intake/drive.py" "$rounds" "$seats" "$uploads" "$size" "$big_mib" "$seq" "$soak" \
  "vsftpd=127.0.0.1:$vs_port:anonymous:bench@:$work/vsftpd/root/up::up" "${specs[@]}"

for mode in $modes; do
  [ "$mode" != shared ] || mode="shared-a shared-b"
  for m in $mode; do
    n=$(find "$work/$m/logs" -name '*.log' -exec cat {} + 2>/dev/null | grep -c '接收录音' || true)
    echo "$m: receipts in its daily log files: $n"
  done
done
