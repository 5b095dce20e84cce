# The servers an upload benchmark races on loopback, sourced by bench/intake, bench/tls
# and bench/web. The sourcing script sets root (the checkout), build (the build folder)
# and work (its temporary tree), and holds an array pids of the processes to stop at
# its end; every server started here is added to it.

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_listening() { # port [seconds, default 60]
  for _ in $(seq 1 $(( ${2:-60} * 10 ))); do
    /usr/bin/python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1",int(sys.argv[1])),1).close()' "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2; return 1
}

# build_programs TARGET...: builds the targets in $build (configured first when it is
# not yet), unless KORVEL_BENCH_NO_BUILD=1 takes the programs as they are.
build_programs() {
  [ "${KORVEL_BENCH_NO_BUILD:-0}" != 1 ] || return 0
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$build" --target "$@" >/dev/null
}

# million_calls: sets records to the million-call records.db (KORVEL_BENCH_RECORDS, or
# the one korvel-gen-records makes once when it is missing).
million_calls() {
  echo "== million-call records.db"
  "$build/bench/store/korvel-gen-records" >/dev/null
  records=${KORVEL_BENCH_RECORDS:-$root/build/bench-data/records-1m.db}
  [ -f "$records" ] || { echo "no $records" >&2; exit 1; }
}

copy_records() { # from to: a consistent copy of a records.db, by SQLite's backup
  /usr/bin/python3 -c 'import sqlite3,sys; s=sqlite3.connect(sys.argv[1]); d=sqlite3.connect(sys.argv[2]); s.backup(d); d.close()' \
    "$1" "$2"
}

# start_vsftpd [CONFIG_LINES]: Debian's vsftpd on 127.0.0.1 with anonymous upload into
# $work/vsftpd/root/up, the given lines added to its configuration; sets vs_port.
# Passive ports below the kernel's ephemeral range: vsftpd picks them at random and
# gives up on a port already taken, and the clients' own ports (and ours, which the
# kernel picks) all come from that range.
start_vsftpd() {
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
  [ -z "${1:-}" ] || printf '%s\n' "$1" >>"$work/vsftpd.conf"
  /usr/sbin/vsftpd "$work/vsftpd.conf" &
  pids+=("$!")
  wait_listening "$vs_port"
}

make_certificate() { # key cert: a self-signed EC P-256 certificate for 127.0.0.1
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$1" -out "$2" 2>/dev/null
}
