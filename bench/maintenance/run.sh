#!/usr/bin/env bash
# The command-line modes of the shipped korvel-server, timed on whole runs:
#   --import of IMPORT_FILES recordings into an empty store (files per second),
#   --check of CHECK_FILES rows against as many files (seconds),
# and a running korvel-server (headless, same program folder and store) serving one
# seat's uploads before and during both, so its upload times can be compared.
#
# usage: bench/maintenance/run.sh [RUNS]    (default 3 runs per figure; medians printed)
# KORVEL_BUILD names the build folder (default build/release); IMPORT_FILES (100000) and
# CHECK_FILES (1000000) the tree sizes; PHASES (default "import check uploads") which parts run. The trees are made once under build/bench-data/
# and kept (CHECK_FILES files take about 4 GB of disk); remove that folder to free it.
set -euo pipefail
shopt -s inherit_errexit

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${KORVEL_BUILD:-$root/build/release}
runs=${1:-3}
import_files=${IMPORT_FILES:-100000}
check_files=${CHECK_FILES:-1000000}
phases=" ${PHASES:-import check uploads} "
here=$root/bench/maintenance
data=$root/build/bench-data/maintenance
server=$build/src/app/korvel-server
[ -x "$server" ] || { echo "build first: $server missing" >&2; exit 1; }

server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
range() { sort -g | awk 'NR==1{lo=$1} {hi=$1} END {print lo "-" hi}'; }

# prog FOLDER FILES: a program folder with its own korvel-server, config.ini and a tree.
prog() {
  local dir=$1 files=$2
  mkdir -p "$dir"
  cp "$server" "$dir/korvel-server"
  if [ ! -f "$dir/tree-$files" ]; then
    rm -rf "$dir/recordings"
    echo "making $files recordings in $dir/recordings ..." >&2
    /usr/bin/python3 "$here/make_tree.py" "$dir/recordings" "$files"
    touch "$dir/tree-$files"
  fi
  rm -rf "$dir/recordings/2031-01-01"
  local port; port=$(free_port)
  local verifier; verifier=$(printf "bench\n" | "$build/src/app/korvel-make-verifier")
  printf 'UserName=agent\r\npassword=%s\r\nServerPort=%s\r\nRecordsPath=%s/recordings/\r\nExportRemark=False\r\n' \
    "$verifier" "$port" "$dir" >"$dir/config.ini"
  echo "$port"
}

# timed CMD...: "wall-seconds cpu-seconds" of one run of the command (user + system; its
# output kept in $data/last.out). On a shared machine the CPU seconds are the steadier figure.
timed() {
  /usr/bin/time -f "%e %U %S" -o "$data/last.time" "$@" >"$data/last.out" 2>"$data/last.err" || true
  # A command that exits non-zero (a check that finds differences) gets a line of its own
  # from time(1) before the figures.
  tail -n 1 "$data/last.time" | awk '{printf "%s %.2f\n", $1, $2 + $3}'
}
# summary NAME ITEMS FILE: medians and ranges of the wall and CPU seconds in FILE.
summary() {
  local wall cpu
  wall=$(cut -d' ' -f1 "$3" | median); cpu=$(cut -d' ' -f2 "$3" | median)
  echo "$1: wall median $wall s (range $(cut -d' ' -f1 "$3" | range) s) = $(echo "$2 / $wall" | bc) per s;" \
       "CPU median $cpu s (range $(cut -d' ' -f2 "$3" | range) s) = $(echo "$2 / $cpu" | bc) per CPU-s"
}

start_server() { # dir port
  (cd /tmp && exec env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$1" "$1/korvel-server" >"$1/server.out" 2>&1) &
  server_pid=$!
  for _ in $(seq 1 600); do
    /usr/bin/python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1",int(sys.argv[1])),1).close()' "$2" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "the server did not start" >&2; cat "$1/server.out" >&2; exit 1
}
stop_server() { kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""; }

# uploads_during DIR PORT CMD...: one seat uploads while CMD runs (or for 10 s without CMD).
uploads_during() {
  local dir=$1 port=$2; shift 2
  rm -f "$data/stop"
  /usr/bin/python3 "$here/uploads.py" "$port" agent bench "$data/stop" >"$data/uploads.out" &
  local up=$!
  sleep 1
  if [ $# -gt 0 ]; then "$@" >"$data/during.out" 2>&1 || true; else sleep 10; fi
  touch "$data/stop"
  wait "$up"
  cat "$data/uploads.out"
}

mkdir -p "$data"
echo "figures taken on $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) at start"

if [[ $phases == *" import "* ]]; then
echo "== --import of $import_files files into an empty store"
dir=$data/import
port=$(prog "$dir" "$import_files")
: >"$data/import.times"
for _ in $(seq 1 "$runs"); do
  rm -f "$dir"/records.db*
  sync
  t=$(timed "$dir/korvel-server" --import)
  tail -1 "$data/last.out"
  echo "$t" >>"$data/import.times"
done
summary "import of $import_files files" "$import_files" "$data/import.times"
fi

dir=$data/check
port=$(prog "$dir" "$check_files")
if [[ $phases == *" check "* ]]; then
echo "== --check of $check_files rows against $check_files files"
if [ ! -f "$dir/records.db" ]; then
  t=$(timed "$dir/korvel-server" --import)
  tail -1 "$data/last.out"
  echo "first import of $check_files files (wall, CPU seconds): $t"
fi
: >"$data/check.times"
for _ in $(seq 1 "$runs"); do
  t=$(timed "$dir/korvel-server" --check)
  tail -1 "$data/last.out"
  echo "$t" >>"$data/check.times"
done
summary "check of $check_files rows and files" "$check_files" "$data/check.times"
fi
[[ $phases == *" uploads "* ]] || exit 0

echo "== a running server's uploads (one seat, 4 KiB files): ok refused median-s p95-s"
start_server "$dir" "$port"
echo "alone, 10 s:       $(uploads_during "$dir" "$port")"
echo "during --check:    $(uploads_during "$dir" "$port" "$dir/korvel-server" --check)"
tail -1 "$data/during.out"
stop_server
dir=$data/import
port=$(prog "$dir" "$import_files")
rm -f "$dir"/records.db*
start_server "$dir" "$port"
echo "alone, 10 s:       $(uploads_during "$dir" "$port")"
echo "during --import:   $(uploads_during "$dir" "$port" "$dir/korvel-server" --import)"
tail -1 "$data/during.out"
stop_server
# Every upload acknowledged during the import has its row: a check of that store.
"$dir/korvel-server" --check | tail -1 || true
