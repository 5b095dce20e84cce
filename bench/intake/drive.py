#!/usr/bin/python3
"""Upload benchmark driver: races two FTP servers on loopback, round by round.

drive.py ROUNDS SEATS UPLOADS SIZE BIG_MIB NAME=HOST:PORT:USER:PASS:DIR:PID:CWD ...

DIR is where the server files the uploads on this machine, CWD the remote folder to
upload into (may be empty), PID the server process to watch (may be empty).

Per round and server (order alternating between rounds):
  big   one BIG_MIB MiB upload with 1 MiB blocks: seconds from STOR to 226; for a
        server with a PID, its resident memory (VmRSS) sampled every 20 ms by a separate
        process during the upload, reported as the peak above the value just before it;
  seats SEATS connections log in, then upload UPLOADS files of SIZE bytes each at once:
        uploads per second from the first STOR to the last 226 (logins timed apart).
Uploaded files are deleted after each measurement."""
import ftplib
import glob
import os
import statistics
import subprocess
import sys
import threading
import time

MIB = 1 << 20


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


def connect(s):
    ftp = ftplib.FTP()
    ftp.connect(s["host"], s["port"], timeout=300)
    ftp.login(s["user"], s["password"])
    if s["cwd"]:
        ftp.cwd(s["cwd"])
    ftp.voidcmd("TYPE I")
    return ftp


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def clean(s):
    for path in glob.glob(os.path.join(s["dir"], "**", "*.wav"), recursive=True):
        os.unlink(path)


SAMPLER = r"""
import select, sys
pid = sys.argv[1]
peak = 0
while True:
    with open("/proc/%s/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                peak = max(peak, int(line.split()[1]))
    if select.select([sys.stdin], [], [], 0.02)[0]:
        break
print(peak)
"""


def big(s, mib, tag):
    # Every big upload starts from the same state of the page cache: the dirty pages
    # of whatever was written before (the other server's upload) are on the disk, so
    # neither server is throttled for the other's write-back.
    os.sync()
    ftp = connect(s)
    name = "2026-03-05&10_00_00&O&801&802&Big&600&%s.wav" % tag
    sampler = None
    if s["pid"]:
        # A process of its own, so sampling takes nothing from the uploading client.
        idle = rss_kib(s["pid"])
        sampler = subprocess.Popen([sys.executable, "-c", SAMPLER, str(s["pid"])],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        time.sleep(0.1)
    t0 = time.perf_counter()
    ftp.storbinary("STOR " + name, Stream(mib), MIB)
    elapsed = time.perf_counter() - t0
    rss = None
    if sampler:
        out, _ = sampler.communicate("stop\n")
        rss = (int(out) - idle) / 1024.0
    ftp.quit()
    files = glob.glob(os.path.join(s["dir"], "**", name), recursive=True)
    if not files or os.path.getsize(files[0]) != mib * MIB:
        raise SystemExit("%s: the big upload did not arrive whole" % s["name"])
    clean(s)
    return elapsed, rss


def seats(s, count, uploads, size, tag):
    payload = bytes(range(256)) * (size // 256)
    conns = [None] * count
    t0 = time.perf_counter()
    errors = []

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


class _Bytes:
    def __init__(self, data):
        self.data = data

    def read(self, _n):
        d, self.data = self.data, b""
        return d


def main():
    rounds, count, uploads, size, mib = (int(a) for a in sys.argv[1:6])
    servers = []
    for arg in sys.argv[6:]:
        name, rest = arg.split("=", 1)
        host, port, user, password, folder, pid, cwd = rest.split(":")
        servers.append(dict(name=name, host=host, port=int(port), user=user, password=password,
                            dir=folder, pid=int(pid) if pid else 0, cwd=cwd))
    res = {s["name"]: dict(big=[], rss=[], rate=[], login=[]) for s in servers}
    for r in range(rounds):
        order = servers if r % 2 == 0 else list(reversed(servers))
        for s in order:
            t, rss = big(s, mib, "r%d" % r)
            res[s["name"]]["big"].append(t)
            if rss is not None:
                res[s["name"]]["rss"].append(rss)
            rate, login = seats(s, count, uploads, size, "r%d" % r)
            res[s["name"]]["rate"].append(rate)
            res[s["name"]]["login"].append(login)
            print("round %d %-7s big %6.2f s (%6.1f MiB/s)  seats %7.1f uploads/s  logins %.2f s%s" % (
                r + 1, s["name"], t, mib / t, rate, login,
                "  rss +%.1f MiB" % rss if rss is not None else ""), flush=True)
    print()
    med = {n: {k: statistics.median(v) for k, v in d.items() if v} for n, d in res.items()}
    for n, m in med.items():
        line = "median %-7s big %6.2f s  seats %7.1f uploads/s  logins %.2f s" % (n, m["big"], m["rate"], m["login"])
        if "rss" in m:
            line += "  rss peak +%.1f MiB (max +%.1f)" % (m["rss"], max(res[n]["rss"]))
        print(line)
    if len(servers) == 2:
        a, b = servers[0]["name"], servers[1]["name"]
        print("ratio   1 GiB upload time %s/%s: %.3f   (goal <= 1.0)" % (a, b, med[a]["big"] / med[b]["big"]))
        print("ratio   seats uploads/s   %s/%s: %.3f   (goal >= 0.9)" % (a, b, med[a]["rate"] / med[b]["rate"]))
        if "rss" in med[a]:
            print("memory  %s resident during the big upload: +%.1f MiB above idle (goal < 64 MB)" % (a, max(res[a]["rss"])))


if __name__ == "__main__":
    main()
