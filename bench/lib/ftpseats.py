"""What the upload benchmarks' drivers (bench/intake, bench/tls, bench/web) share: the
bytes they upload, a plain FTP log-in, the one big upload, and the seats' burst.

A server is a dict with at least name, host, port, user, password, cwd (the remote
folder to upload into, may be empty) and dir (where the server files the uploads on
this machine)."""
import ftplib
import glob
import multiprocessing
import os
import threading
import time

MIB = 1 << 20


class Stream:
    """mib MiB of recording-like bytes without touching the disk."""

    def __init__(self, mib):
        self.left = mib
        self.block = bytes(range(256)) * (MIB // 256)

    def read(self, _n):
        if self.left == 0:
            return b""
        self.left -= 1
        return self.block


class Payload:
    """A file's bytes for storbinary, handed over in one read."""

    def __init__(self, data):
        self.data = data

    def read(self, _n):
        d, self.data = self.data, b""
        return d


def connect(s):
    ftp = ftplib.FTP()
    ftp.connect(s["host"], s["port"], timeout=300)
    ftp.login(s["user"], s["password"])
    if s["cwd"]:
        ftp.cwd(s["cwd"])
    ftp.voidcmd("TYPE I")
    return ftp


def stored(s, pattern="*.wav"):
    """The uploads the server has filed below its folder, by name pattern."""
    return glob.glob(os.path.join(s["dir"], "**", pattern), recursive=True)


def clean(s, pattern="*.wav"):
    for path in stored(s, pattern):
        os.unlink(path)


def big_name(tag):
    return "2026-03-05&10_00_00&O&801&802&Big&600&%s.wav" % tag


def send_big(ftp, mib, tag):
    """One upload of mib MiB in 1 MiB blocks on a logged-in connection: seconds from STOR to 226."""
    t0 = time.perf_counter()
    ftp.storbinary("STOR " + big_name(tag), Stream(mib), MIB)
    return time.perf_counter() - t0


def check_big(s, mib, tag):
    """The big upload arrived whole; then it is removed."""
    files = stored(s, big_name(tag))
    if not files or os.path.getsize(files[0]) != mib * MIB:
        raise SystemExit("%s: the big upload did not arrive whole" % s["name"])
    clean(s, big_name(tag))


def seat_names(tag, count):
    """Upload k of seat i (count seats on each server): a recording name of its own in a
    round named by tag."""
    return lambda i, k: "2026-03-05&11_%02d_%02d&O&8%02d&900&S%s&%d.wav" % (i % 60, k % 60, i % count, tag, k + 1)


def burst(servers, count, uploads, size, name, login=connect, pattern="*.wav", after=None, keep=False):
    """count seats on each server log in at once, then each uploads `uploads` files of
    size bytes named name(seat, k), all at once. Returns the combined uploads per second
    from the first STOR to the last 226, and the seconds the logins took. Every server
    must then hold count * uploads files matching pattern, which are removed unless keep
    is set. after maps n to a function called (in this process) once n uploads are done.

    Every seat is a process of its own, as real seats are machines of their own: seats
    as threads of one Python process share its interpreter lock, which capped every
    server measured at the same ~1,700 uploads/s whatever the server could take."""
    payload = bytes(range(256)) * (size // 256)
    targets = [s for s in servers for _ in range(count)]
    conns = [None] * len(targets)
    t0 = time.perf_counter()
    errors = []

    def log_in(i):
        try:
            conns[i] = login(targets[i])
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=log_in, args=(i,)) for i in range(len(targets))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    login_time = time.perf_counter() - t0
    names = "+".join(s["name"] for s in servers)
    if errors:
        raise SystemExit("%s: login failed: %s" % (names, errors[0]))

    # The logged-in connections are inherited by the seats' processes (forked), each of
    # which uses only its own; this process uses none of them again.
    ctx = multiprocessing.get_context("fork")
    go = ctx.Barrier(len(targets) + 1)
    done = ctx.Value("q", 0)
    ends = ctx.Array("d", len(targets))
    failures = ctx.Queue()

    def seat(i):
        ftp = conns[i]
        go.wait()
        try:
            for k in range(uploads):
                ftp.storbinary("STOR " + name(i, k), Payload(payload), 65536)
                with done.get_lock():
                    done.value += 1
            ends[i] = time.perf_counter()
            ftp.quit()
        except Exception as e:  # noqa: BLE001
            failures.put(repr(e))
            os._exit(1)
        os._exit(0)

    procs = [ctx.Process(target=seat, args=(i,)) for i in range(len(targets))]
    for p in procs:
        p.start()
    go.wait()
    t0 = time.perf_counter()
    marks = sorted((after or {}).items())
    while any(p.is_alive() for p in procs):
        while marks and done.value >= marks[0][0]:
            marks.pop(0)[1]()
        time.sleep(0.002)
    for p in procs:
        p.join()
    for n, hook in marks:
        if done.value >= n:
            hook()
    if any(p.exitcode for p in procs):
        why = failures.get() if not failures.empty() else "a seat ended with an error"
        raise SystemExit("%s: upload failed: %s" % (names, why))
    elapsed = max(ends) - t0
    for s in servers:
        files = stored(s, pattern)
        if len(files) != count * uploads:
            raise SystemExit("%s: %d files stored, %d expected" % (s["name"], len(files), count * uploads))
        if not keep:
            clean(s, pattern)
    return len(targets) * uploads / elapsed, login_time
