#!/usr/bin/python3
"""Upload benchmark driver: races FTP servers on loopback, round by round.

drive.py ROUNDS SEATS UPLOADS SIZE BIG_MIB SEQ SOAK NAME=HOST:PORT:USER:PASS:DIR:PID:CWD ...
                                                   [NAME=+A+B ...]

DIR is where the server files the uploads on this machine, CWD the remote folder to
upload into (may be empty), PID the server process to watch (may be empty). The first
server named is the peer the others are compared with. NAME=+A+B names servers named
before that are measured together (seats only): SEATS seats on each of them at once,
their combined uploads per second, compared also with every single server but the peer.

Per round and server (the order rotates from round to round, so no server always goes
first or always follows the same one):
  big   one BIG_MIB MiB upload with 1 MiB blocks: seconds from STOR to 226; for a
        server with a PID, its resident memory (VmRSS) sampled every 20 ms by a separate
        process during the upload, reported as the peak above the value just before it;
  seats SEATS connections log in, then upload UPLOADS files of SIZE bytes each at once:
        uploads per second from the first STOR to the last 226 (logins timed apart);
  seq   one connection uploads SEQ files of 4 KiB one after the other: the median time
        from STOR to 226.
With KORVEL_BENCH_DISK_DIR set (a folder on the servers' disk), every round also
measures the disk's own durable ceiling there ("disk"): SEATS processes each keeping
UPLOADS files of SIZE bytes, and SEQ files of 4 KiB one after the other, each written
under a temporary name, renamed, its data and its folder flushed, as a server must
before it acknowledges an upload; our servers are compared with it too.
After the rounds, for every server with a PID and SOAK > 0: SOAK uploads of 4 KiB by
SEATS seats; its resident memory after the first 1,000 and after all of them.
The big upload is deleted right after it; the other uploads stay until the end of the
run (KEPT below): deleting thousands of files between the measurements is nothing a
call centre's day does, and on a file system without a journal the inodes freed then are
skipped by every file created in the next half minute, which slowed the next burst of a
server that creates its files one at a time five times over."""
import glob
import multiprocessing
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from ftpseats import Payload, burst, check_big, clean, connect, seat_names, send_big  # noqa: E402


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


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
    sampler = None
    if s["pid"]:
        # A process of its own, so sampling takes nothing from the uploading client.
        idle = rss_kib(s["pid"])
        sampler = subprocess.Popen([sys.executable, "-c", SAMPLER, str(s["pid"])],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        time.sleep(0.1)
    elapsed = send_big(ftp, mib, tag)
    rss = None
    if sampler:
        out, _ = sampler.communicate("stop\n")
        rss = (int(out) - idle) / 1024.0
    ftp.quit()
    check_big(s, mib, tag)
    return elapsed, rss


def seats(s, count, uploads, size, tag, after=None):
    """count seats log in, then upload `uploads` files each at once. after(n) is called
    (from the seat that completes it) once n uploads are done, for each n in `after`."""
    return seats_on([s], count, uploads, size, tag, after)


def seats_on(servers, count, uploads, size, tag, after=None):
    """seats() on several servers at once, count seats on each: their combined rate. The
    files stay until the end of the run (see KEPT)."""
    return burst(servers, count, uploads, size, seat_names(tag, count), pattern="*&S%s&*.wav" % tag,
                 after=after, keep=True)


def sequential(s, n, tag):
    """n uploads of 4 KiB, one after the other on one connection: median ms per STOR."""
    payload = bytes(range(256)) * 16
    ftp = connect(s)
    times = []
    for k in range(n):
        name = "2026-03-05&12_%02d_%02d&I&700&701&Q%s&%d.wav" % (k // 60 % 60, k % 60, tag, k + 1)
        t0 = time.perf_counter()
        ftp.storbinary("STOR " + name, Payload(payload), 65536)
        times.append((time.perf_counter() - t0) * 1e3)
    ftp.quit()
    return statistics.median(times)


def soak(s, count, total):
    """total uploads of 4 KiB by count seats; resident memory after 1,000 and at the end."""
    per_seat = total // count
    marks = {}

    def mark(key):
        def take():
            marks[key] = rss_kib(s["pid"])
        return take

    rate, _ = seats(s, count, per_seat, 4096, "soak", after={1000: mark("first")})
    time.sleep(1.0)  # the last entries and the coalesced list reload have run
    marks["end"] = rss_kib(s["pid"])
    return marks["first"] / 1024.0, marks["end"] / 1024.0, rate


def disk_file(folder, name, data, dfd):
    """What a server that acknowledges only what is on the disk must do per upload, at the
    least: the file written under a temporary name, renamed onto its name, its data and
    its folder flushed."""
    temp = os.path.join(folder, "." + name + ".part")
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.write(fd, data)
    os.rename(temp, os.path.join(folder, name))
    os.fdatasync(fd)
    os.close(fd)
    os.fsync(dfd)


def disk_burst(folder, count, uploads, size, tag):
    """The disk's own ceiling for the seats' burst: count processes each keep uploads
    files of size bytes durably (disk_file) into one folder at once: files per second."""
    os.makedirs(folder, exist_ok=True)
    data = bytes(range(256)) * (size // 256)
    ctx = multiprocessing.get_context("fork")
    go = ctx.Barrier(count + 1)

    def writer(i):
        dfd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        go.wait()
        for k in range(uploads):
            disk_file(folder, "w%s-%d-%d.wav" % (tag, i, k), data, dfd)
        os._exit(0)

    procs = [ctx.Process(target=writer, args=(i,)) for i in range(count)]
    for p in procs:
        p.start()
    go.wait()
    t0 = time.perf_counter()
    for p in procs:
        p.join()
    return count * uploads / (time.perf_counter() - t0)


def disk_sequential(folder, n, tag):
    """The disk's own time to keep one 4 KiB file durably (disk_file), n in a row: median ms."""
    os.makedirs(folder, exist_ok=True)
    data = bytes(range(256)) * 16
    dfd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    times = []
    for k in range(n):
        t0 = time.perf_counter()
        disk_file(folder, "q%s-%d.wav" % (tag, k), data, dfd)
        times.append((time.perf_counter() - t0) * 1e3)
    os.close(dfd)
    return statistics.median(times)


def main():
    rounds, count, uploads, size, mib, seq, soak_n = (int(a) for a in sys.argv[1:8])
    servers = []
    for arg in sys.argv[8:]:
        name, rest = arg.split("=", 1)
        if rest.startswith("+"):
            members = [next(s for s in servers if s["name"] == m) for m in rest[1:].split("+")]
            servers.append(dict(name=name, members=members, pid=0))
            continue
        host, port, user, password, folder, pid, cwd = rest.split(":")
        servers.append(dict(name=name, host=host, port=int(port), user=user, password=password,
                            dir=folder, pid=int(pid) if pid else 0, cwd=cwd))
    res = {s["name"]: dict(big=[], rss=[], rate=[], login=[], seq=[]) for s in servers}
    # The disk's own durable ceiling, measured in every round beside the servers: vsftpd
    # flushes nothing before its 226, so it shows what the network path and the page
    # cache allow; this shows what keeping every acknowledged upload on the disk allows.
    disk_dir = os.environ.get("KORVEL_BENCH_DISK_DIR", "")
    if disk_dir:
        res["disk"] = dict(rate=[], seq=[])
    width = max([len(s["name"]) for s in servers] + [4])
    for r in range(rounds):
        k = r % len(servers)
        order = servers[k:] + servers[:k]
        if r // len(servers) % 2:
            order.reverse()
        for s in order:
            line = "round %d %-*s" % (r + 1, width, s["name"])
            if "members" in s:
                rate, login = seats_on(s["members"], count, uploads, size, "r%d" % r)
                res[s["name"]]["rate"].append(rate)
                res[s["name"]]["login"].append(login)
                print(line + "  seats %7.1f uploads/s (%d seats on each; logins %.2f s)" % (rate, count, login), flush=True)
                continue
            if mib > 0:
                t, rss = big(s, mib, "r%d" % r)
                res[s["name"]]["big"].append(t)
                if rss is not None:
                    res[s["name"]]["rss"].append(rss)
                line += "  big %6.2f s (%6.1f MiB/s)%s" % (t, mib / t, "  rss +%.1f MiB" % rss if rss is not None else "")
            rate, login = seats(s, count, uploads, size, "r%d" % r)
            res[s["name"]]["rate"].append(rate)
            res[s["name"]]["login"].append(login)
            line += "  seats %7.1f uploads/s (logins %.2f s)" % (rate, login)
            if seq > 0:
                m = sequential(s, seq, "r%d" % r)
                res[s["name"]]["seq"].append(m)
                line += "  4 KiB sequential median %.2f ms" % m
            print(line, flush=True)
        if disk_dir:
            rate = disk_burst(disk_dir, count, uploads, size, "r%d" % r)
            res["disk"]["rate"].append(rate)
            line = "round %d %-*s  seats %7.1f files/s (durable, no FTP)" % (r + 1, width, "disk", rate)
            if seq > 0:
                m = disk_sequential(disk_dir, seq, "r%d" % r)
                res["disk"]["seq"].append(m)
                line += "  4 KiB sequential median %.2f ms" % m
            print(line, flush=True)
    print()
    med = {n: {k: statistics.median(v) for k, v in d.items() if v} for n, d in res.items()}
    rng = {n: {k: (min(v), max(v)) for k, v in d.items() if v} for n, d in res.items()}
    for n, m in med.items():
        line = "median %-*s" % (width, n)
        if "big" in m:
            line += "  big %6.2f s [%.2f-%.2f]" % ((m["big"],) + rng[n]["big"])
        line += "  seats %7.1f uploads/s [%.1f-%.1f]" % ((m["rate"],) + rng[n]["rate"])
        if "seq" in m:
            line += "  seq %.2f ms [%.2f-%.2f]" % ((m["seq"],) + rng[n]["seq"])
        if "rss" in m:
            line += "  big-upload rss peak +%.1f MiB" % max(res[n]["rss"])
        print(line)
    peer = servers[0]["name"]
    print()
    for s in servers[1:]:
        a = s["name"]
        if "big" in med[a]:
            print("ratio  %-*s/%s  1 GiB upload time       %.3f   (goal <= 1.0)" % (width, a, peer, med[a]["big"] / med[peer]["big"]))
        print("ratio  %-*s/%s  seats uploads/s          %.3f   (goal >= 1.0 headless, >= 0.9 windowed)" % (
            width, a, peer, med[a]["rate"] / med[peer]["rate"]))
        if "seq" in med[a]:
            print("ratio  %-*s/%s  4 KiB sequential latency %.3f   (goal <= 1.3)" % (width, a, peer, med[a]["seq"] / med[peer]["seq"]))
    if disk_dir:
        for s in servers[1:]:
            a = s["name"]
            if "members" in s:
                continue
            print("ratio  %-*s/disk  seats uploads/s against the disk's durable ceiling  %.3f" % (
                width, a, med[a]["rate"] / med["disk"]["rate"]))
            if "seq" in med[a] and "seq" in med["disk"]:
                print("ratio  %-*s/disk  4 KiB sequential latency against the disk's own  %.3f" % (
                    width, a, med[a]["seq"] / med["disk"]["seq"]))
    for g in servers:
        if "members" not in g:
            continue
        for s in servers[1:]:
            if "members" not in s and s not in g["members"]:
                print("ratio  %s/%s  combined seats uploads/s  %.3f   (goal >= 1.0)" % (
                    g["name"], s["name"], med[g["name"]]["rate"] / med[s["name"]]["rate"]))
    # KEPT: every upload of the rounds is removed now, before the soak.
    for s in servers:
        if "members" not in s:
            clean(s)
    if disk_dir:
        for path in glob.glob(os.path.join(disk_dir, "*.wav")):
            os.unlink(path)
    if soak_n > 0:
        print()
        for s in servers:
            if not s["pid"]:
                continue
            first, end, rate = soak(s, count, soak_n)
            print("memory %-*s  resident after 1,000 uploads %.1f MiB, after %d %.1f MiB: +%.1f MiB   (goal <= +16)  [%.0f uploads/s]" % (
                width, s["name"], first, soak_n, end, end - first, rate), flush=True)


if __name__ == "__main__":
    main()
