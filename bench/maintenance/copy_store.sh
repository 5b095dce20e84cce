#!/usr/bin/env bash
# --copy-store of the shipped korvel-server: a million-call records.db into an empty
# PostgreSQL store on this machine, and into the same cluster through a relay that holds
# every byte DELAY_MS milliseconds each way (tests/support/delay_relay.py), alternating,
# each round into a fresh database. Prints every round's wall time, the medians and the
# ratio of the distant copy to the near one.
#
# usage: bench/maintenance/copy_store.sh [ROUNDS] [DELAY_MS]   (defaults 3 and 20)
# KORVEL_BUILD names the build folder (default build/release); KORVEL_BENCH_RECORDS may
# name the million-call records.db (made once under build/bench-data when missing).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${KORVEL_BUILD:-$root/build/release}
rounds=${1:-3}
delay=${2:-20}
server=$build/src/app/korvel-server
[ -x "$server" ] || { echo "build first: $server missing" >&2; exit 1; }

work=$(mktemp -d /tmp/korvel-bench-copy.XXXXXX)
pgdir="" relay=""
cleanup() {
  if [ -n "$relay" ]; then kill "$relay" 2>/dev/null || true; wait "$relay" 2>/dev/null || true; fi
  [ -z "$pgdir" ] || bash "$root/scripts/pg-scratch" stop "$pgdir"
  rm -rf "$work"
}
trap cleanup EXIT
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

records=${KORVEL_BENCH_RECORDS:-$root/build/bench-data/records-1m.db}
[ -f "$records" ] || "$build/bench/store/korvel-gen-records" "$records" >/dev/null
mkdir -p "$work/prog"
cp "$server" "$work/prog/"
/usr/bin/python3 -c 'import sqlite3,sys; s=sqlite3.connect(sys.argv[1]); d=sqlite3.connect(sys.argv[2]); s.backup(d); d.close()' \
  "$records" "$work/prog/records.db"
calls=$(/usr/bin/python3 -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("select count(*) from records").fetchone()[0])' "$work/prog/records.db")

# The cluster as bench/intake sets it up for a million calls.
pgdir=$(mktemp -d /tmp/korvel-bench-pg.XXXXXX)
rmdir "$pgdir"
bash "$root/scripts/pg-scratch" start "$pgdir" shared_buffers=512MB >/dev/null
port=$(cat "$pgdir/port")
psql() { /usr/lib/postgresql/15/bin/psql -h "$pgdir" -p "$port" -U korvel -d korvel -qAtX "$@"; }
/usr/bin/python3 "$root/tests/support/delay_relay.py" "$pgdir/.s.PGSQL.$port" "$delay" --no-stdin >"$work/relay.out" 2>&1 &
relay=$!
for _ in $(seq 1 100); do grep -q '^PORT ' "$work/relay.out" && break; sleep 0.1; done
relay_port=$(awk '/^PORT /{print $2}' "$work/relay.out")

echo "== --copy-store of $calls calls; $rounds rounds; near: socket of the same machine; far: ${delay} ms each way"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
copy() { # near|far round
  local db="copy_$1_$2" url t0 t1
  psql -c "CREATE DATABASE $db"
  if [ "$1" = near ]; then url="postgresql://korvel@/$db?host=$pgdir&port=$port"
  else url="postgresql://korvel@127.0.0.1:$relay_port/$db"; fi
  t0=$(date +%s.%N)
  (cd "$work/prog" && ./korvel-server --copy-store "$url" >"$work/out.txt" 2>&1) \
    || { cat "$work/out.txt" >&2; exit 1; }
  t1=$(date +%s.%N)
  tail -1 "$work/out.txt" | grep -q "^copied $calls calls$" || { cat "$work/out.txt" >&2; exit 1; }
  psql -c "DROP DATABASE $db"
  /usr/bin/python3 -c "print(round($t1 - $t0, 2))"
}
near=() far=()
for r in $(seq 1 "$rounds"); do
  if [ $((r % 2)) = 1 ]; then order="near far"; else order="far near"; fi
  for where in $order; do
    s=$(copy "$where" "$r")
    echo "round $r $where: $s s (load $(cut -d' ' -f1 /proc/loadavg))"
    if [ "$where" = near ]; then near+=("$s"); else far+=("$s"); fi
  done
done
mn=$(printf '%s\n' "${near[@]}" | median)
mf=$(printf '%s\n' "${far[@]}" | median)
echo "median near: $mn s; far (${delay} ms each way): $mf s; ratio $(/usr/bin/python3 -c "print(round($mf / $mn, 2))")"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
