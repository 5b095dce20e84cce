#!/usr/bin/python3
"""FTPS upload benchmark driver: races FTP servers over explicit TLS on loopback, round by round.

drive.py ROUNDS SEATS UPLOADS SIZE BIG_MIB CAFILE NAME=HOST:PORT:USER:PASS:DIR:CWD ...

The last server named is the peer the others are compared with. DIR is where the server
files the uploads on this machine, CWD the remote folder to upload into (may be empty).
Every connection does AUTH TLS, PBSZ 0 and PROT P, and offers the control connection's
TLS session on each data connection (as curl, lftp and FileZilla do).

Per round and server (order rotating between rounds):
  big   one BIG_MIB MiB upload with 1 MiB blocks: seconds from STOR to 226;
  seats SEATS connections log in, then upload UPLOADS files of SIZE bytes each at once:
        uploads per second from the first STOR to the last 226 (logins timed apart).
Uploaded files are deleted after each measurement."""
import ftplib
import glob
import os
import ssl
import statistics
import sys
import threading
import time

MIB = 1 << 20


class ResumingFTP(ftplib.FTP_TLS):
    """FTP_TLS whose data connections resume the control connection's TLS session."""
    resumed = 0
    data_connections = 0

    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        conn = self.context.wrap_socket(conn, server_hostname=self.host, session=self.sock.session)
        self.data_connections += 1
        self.resumed += conn.session_reused
        return conn, size


class Stream:
    """BIG_MIB MiB of recording-like bytes without touching the disk."""

    def __init__(self, mib):
        self.left = mib
        self.block = bytes(range(256)) * (MIB // 256)

    def read(self, _n):
        if self.left == 0:
            return b""
        self.left -= 1
        return self.block


class _Bytes:
    def __init__(self, data):
        self.data = data

    def read(self, _n):
        d, self.data = self.data, b""
        return d


def connect(s):
    ftp = ResumingFTP(context=s["context"])
    ftp.connect(s["host"], s["port"], timeout=300)
    ftp.auth()
    ftp.login(s["user"], s["password"])
    ftp.prot_p()
    if s["cwd"]:
        ftp.cwd(s["cwd"])
    ftp.voidcmd("TYPE I")
    return ftp


def clean(s):
    for path in glob.glob(os.path.join(s["dir"], "**", "*.wav"), recursive=True):
        os.unlink(path)


def big(s, mib, tag):
    # Every big upload starts with the written-back state levelled (see bench/intake).
    os.sync()
    ftp = connect(s)
    name = "2026-03-05&10_00_00&O&801&802&Big&600&%s.wav" % tag
    t0 = time.perf_counter()
    ftp.storbinary("STOR " + name, Stream(mib), MIB)
    elapsed = time.perf_counter() - t0
    s["cipher"] = "%s %s, data session resumed: %s" % (
        ftp.sock.version(), ftp.sock.cipher()[0], "yes" if ftp.resumed else "no")
    ftp.quit()
    files = glob.glob(os.path.join(s["dir"], "**", name), recursive=True)
    if not files or os.path.getsize(files[0]) != mib * MIB:
        raise SystemExit("%s: the big upload did not arrive whole" % s["name"])
    clean(s)
    return elapsed


def seats(s, count, uploads, size, tag):
    payload = bytes(range(256)) * (size // 256)
    conns = [None] * count
    errors = []
    t0 = time.perf_counter()

    def login(i):
        try:
            conns[i] = connect(s)
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=login, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    login_time = time.perf_counter() - t0
    if errors:
        raise SystemExit("%s: login failed: %s" % (s["name"], errors[0]))
    go = threading.Barrier(count + 1)

    def seat(i):
        ftp = conns[i]
        go.wait()
        try:
            for k in range(uploads):
                name = "2026-03-05&11_%02d_%02d&O&8%02d&900&S%s&%d.wav" % (i, k % 60, i, tag, k + 1)
                ftp.storbinary("STOR " + name, _Bytes(payload), 65536)
            ftp.quit()
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=seat, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    go.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - t0
    if errors:
        raise SystemExit("%s: upload failed: %s" % (s["name"], errors[0]))
    stored = glob.glob(os.path.join(s["dir"], "**", "*.wav"), recursive=True)
    if len(stored) != count * uploads:
        raise SystemExit("%s: %d files stored, %d expected" % (s["name"], len(stored), count * uploads))
    clean(s)
    return count * uploads / elapsed, login_time


def main():
    rounds, count, uploads, size, mib = (int(a) for a in sys.argv[1:6])
    context = ssl.create_default_context(cafile=sys.argv[6])
    servers = []
    for arg in sys.argv[7:]:
        name, rest = arg.split("=", 1)
        host, port, user, password, folder, cwd = rest.split(":")
        servers.append(dict(name=name, host=host, port=int(port), user=user, password=password,
                            dir=folder, cwd=cwd, context=context))
    res = {s["name"]: dict(big=[], rate=[], login=[]) for s in servers}
    for r in range(rounds):
        k = r % len(servers)
        for s in servers[k:] + servers[:k]:
            t = big(s, mib, "r%d" % r)
            rate, login = seats(s, count, uploads, size, "r%d" % r)
            for key, value in (("big", t), ("rate", rate), ("login", login)):
                res[s["name"]][key].append(value)
            print("round %d %-13s big %6.2f s (%6.1f MiB/s)  seats %7.1f uploads/s  logins %.2f s" % (
                r + 1, s["name"], t, mib / t, rate, login), flush=True)
    print()
    for s in servers:
        print("%-13s %s" % (s["name"], s.get("cipher", "")))
    med = {n: {k: statistics.median(v) for k, v in d.items()} for n, d in res.items()}
    for n, m in med.items():
        print("median %-13s big %6.2f s (range %.2f-%.2f)  seats %7.1f uploads/s (range %.1f-%.1f)  logins %.2f s" % (
            n, m["big"], min(res[n]["big"]), max(res[n]["big"]), m["rate"], min(res[n]["rate"]),
            max(res[n]["rate"]), m["login"]))
    peer = servers[-1]["name"]
    for s in servers[:-1]:
        a = s["name"]
        print("ratio   %s/%s  1 GiB upload time %.3f (goal <= 1.0)   seats uploads/s %.3f (goal >= 0.9)" % (
            a, peer, med[a]["big"] / med[peer]["big"], med[a]["rate"] / med[peer]["rate"]))


if __name__ == "__main__":
    main()
