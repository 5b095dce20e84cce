#!/usr/bin/env bash
# Upload benchmark: our intake (with the store of a million calls) and Debian's vsftpd,
# side by side on loopback in one run. Prints per-round figures, medians and ratios.
#
# usage: bench/intake/run.sh [ROUNDS] [BIG_MIB]
#   ROUNDS   rounds per server, order alternating (default 5)
#   BIG_MIB  size of the single big upload in MiB (default 1024)
# KORVEL_BUILD names the build folder (default build/bench-release, configured Release).
# KORVEL_BENCH_RECORDS may name the million-call records.db (made once when missing).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${KORVEL_BUILD:-$root/build/bench-release}
rounds=${1:-5}
big_mib=${2:-1024}
seats=20 uploads=50 size=65536

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target intake_bench_server korvel-gen-records >/dev/null

work=$(mktemp -d /tmp/korvel-bench-intake.XXXXXX)
ours_pid="" vs_pid=""
cleanup() {
  [ -n "$ours_pid" ] && kill "$ours_pid" 2>/dev/null && wait "$ours_pid" 2>/dev/null || true
  [ -n "$vs_pid" ] && kill "$vs_pid" 2>/dev/null && wait "$vs_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_listening() { # port
  for _ in $(seq 1 600); do
    /usr/bin/python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1",int(sys.argv[1])),1).close()' "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2; return 1
}

echo "== million-call records.db"
"$build/bench/store/korvel-gen-records" >/dev/null

echo "== our intake"
mkdir -p "$work/ours"
"$build/bench/intake/intake_bench_server" "$work/ours" >"$work/ours.out" 2>"$work/ours.err" &
ours_pid=$!
for _ in $(seq 1 1200); do grep -q '^PORT ' "$work/ours.out" 2>/dev/null && break; sleep 0.1; done
ours_port=$(sed -n 's/^PORT //p' "$work/ours.out")
[ -n "$ours_port" ] || { cat "$work/ours.err" >&2; exit 1; }
cat "$work/ours.err"
echo "listening on 127.0.0.1:$ours_port (pid $ours_pid)"

echo "== vsftpd"
vs_port=$(free_port)
mkdir -p "$work/vsftpd/root/up" "$work/vsftpd/empty"
chown ftp "$work/vsftpd/root/up"
chmod 555 "$work/vsftpd/root" "$work/vsftpd/empty"
# Passive ports below the kernel's ephemeral range: vsftpd picks them at random and
# gives up on a port already taken, and the clients' own ports (and ours, which the
# kernel picks) all come from that range.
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
vs_pid=$!
wait_listening "$vs_port"
echo "listening on 127.0.0.1:$vs_port (pid $vs_pid)"

echo "== $rounds rounds: one ${big_mib} MiB upload; $seats seats x $uploads uploads of $size bytes"
/usr/bin/python3 "$root/bench/intake/drive.py" "$rounds" "$seats" "$uploads" "$size" "$big_mib" \
  "ours=127.0.0.1:$ours_port:seat:bench-pw:$work/ours/rec:$ours_pid:" \
  "vsftpd=127.0.0.1:$vs_port:anonymous:bench@:$work/vsftpd/root/up::up"

kill "$ours_pid"; wait "$ours_pid" || true; ours_pid=""
sed -n 's/^LOG /our log entries: /p' "$work/ours.out"
cat "$work/ours.err" | tail -1
