#!/usr/bin/env bash
# Pressure on the shipped korvel-server, headless on loopback: a crowd of idle
# connections with a real upload during it, and password guessing from one address and
# from several. Prints the figures; the server's log lines about limits are shown too.
#
# usage: bench/pressure/run.sh [CONNECTIONS] [ADDRESSES] [GUESS_SECONDS]
#   defaults: 1000 connections from 50 addresses, 20 s per guessing run.
# KORVEL_BUILD names the build folder (default build/release).
# KORVEL_BENCH_NOFILE, when set, runs the server under that open-files limit (prlimit).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${KORVEL_BUILD:-$root/build/release}
connections=${1:-1000}
addresses=${2:-50}
guess_seconds=${3:-20}

work=$(mktemp -d /tmp/korvel-bench-pressure.XXXXXX)
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null && wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
password=bench-pw
verifier=$(printf '%s\n' "$password" | "$build/src/app/korvel-make-verifier")
mkdir -p "$work/rec" "$work/runtime"
chmod 700 "$work/runtime"
cp "$build/src/app/korvel-server" "$work/"
printf 'UserName=seat\r\npassword=%s\r\nServerPort=%s\r\nRecordsPath=%s/\r\nExportRemark=False\r\n' \
  "$verifier" "$port" "$work/rec" >"$work/config.ini"
head -c 1048576 /dev/urandom >"$work/upload.wav"

start_server() {
  local wrap=()
  [ -n "${KORVEL_BENCH_NOFILE:-}" ] && wrap=(prlimit "--nofile=$KORVEL_BENCH_NOFILE:$KORVEL_BENCH_NOFILE" --)
  (cd "$work" && exec env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$work/runtime" \
     "${wrap[@]}" ./korvel-server >>"$work/out.txt" 2>>"$work/err.txt") &
  server=$!
  for _ in $(seq 1 600); do
    /usr/bin/python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1",int(sys.argv[1])),1).close()' "$port" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "korvel-server does not listen" >&2; exit 1
}
stop_server() {
  kill "$server"; wait "$server" || true; server=
}

echo "== crowd: $connections connections from $addresses addresses"
start_server
/usr/bin/python3 "$root/bench/pressure/drive.py" flood 127.0.0.1 "$port" "$connections" "$addresses" seat "$password" "$work/upload.wav"
echo "server alive after the crowd: $(kill -0 "$server" 2>/dev/null && echo yes || echo NO)"
echo "descriptors held now: $(ls /proc/"$server"/fd | wc -l)"
stop_server

for run in "64 1" "200 10"; do
  set -- $run
  echo "== guessing: $1 connections from $2 address(es), $guess_seconds s"
  start_server
  /usr/bin/python3 "$root/bench/pressure/drive.py" guess 127.0.0.1 "$port" "$1" "$2" "$guess_seconds" seat
  stop_server
done

echo "== the server's log lines about limits"
grep -a -E "上限|拒绝|资源" "$work/out.txt" | sed 's/^/  /' | sort | uniq -c | sort -rn | head -20
