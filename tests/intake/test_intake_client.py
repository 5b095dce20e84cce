#!/usr/bin/python3
"""ftplib driver for the intake tests. Every command prints one line per outcome:
"OK <final reply>" or "ERR <reply or error>"."""
import ftplib
import io
import os
import socket
import sys
import threading
import time


def connect(host, port, user, password):
    ftp = ftplib.FTP()
    ftp.connect(host, int(port), timeout=60)
    ftp.login(user, password)
    return ftp


def say(*parts):
    print(*parts, flush=True)


def outcome(fn):
    try:
        say("OK", fn())
    except (ftplib.Error, OSError, EOFError) as e:
        say("ERR", str(e).strip() or type(e).__name__)


def cmd_login(host, port, user, password):
    def run():
        ftp = ftplib.FTP()
        ftp.connect(host, int(port), timeout=60)
        reply = ftp.login(user, password)
        ftp.quit()
        return reply
    outcome(run)


def cmd_store(host, port, user, password, verb, *items):
    """store VERB path=localfile ...: one session, the uploads in order."""
    try:
        ftp = connect(host, port, user, password)
    except (ftplib.Error, OSError, EOFError) as e:
        say("ERR", str(e).strip())
        return
    for item in items:
        remote, local = item.split("=", 1)
        with open(local, "rb") as f:
            outcome(lambda: store_one(ftp, verb + " " + remote, f))
    ftp.quit()


def store_one(ftp, command, f):
    """storbinary, except that a data connection the server resets while the client is
    still sending (it refused the rest of the upload) ends with the server's own reply
    to the transfer rather than with the socket error."""
    ftp.voidcmd("TYPE I")
    with ftp.transfercmd(command) as conn:
        try:
            while True:
                block = f.read(65536)
                if not block:
                    break
                conn.sendall(block)
        except (ConnectionResetError, BrokenPipeError):
            pass
    return ftp.voidresp()


def arrived(watch):
    """True once the file `watch` holds bytes; for a folder, once any file in it does
    (a recording arrives under a temporary name)."""
    if os.path.isdir(watch):
        return any(os.path.getsize(os.path.join(watch, n)) > 0 for n in os.listdir(watch))
    return os.path.exists(watch) and os.path.getsize(watch) > 0


def cmd_sms_overlap(host, port, user, password, first, second, watch):
    """While `first` is still being received (600000 bytes sent, the server has written
    some of them to the file `watch`), try `second` on another connection. Prints the
    second's outcome, then the first's."""
    a = connect(host, port, user, password)
    a.voidcmd("TYPE I")
    conn = a.transfercmd("STOR " + first)
    conn.sendall(b"x" * 600000)
    deadline = time.time() + 60
    while time.time() < deadline and not arrived(watch):
        time.sleep(0.01)
    b = connect(host, port, user, password)
    outcome(lambda: b.storbinary("STOR " + second, io.BytesIO(b"y" * 10)))
    conn.close()
    outcome(lambda: a.voidresp())
    a.quit()
    b.quit()


def cmd_abort(host, port, user, password, remote, sent):
    """Sends `sent` bytes of an upload, then ABOR; then a complete upload on the same session."""
    a = connect(host, port, user, password)
    a.voidcmd("TYPE I")
    conn = a.transfercmd("STOR " + remote)
    conn.sendall(b"a" * int(sent))
    time.sleep(0.2)  # let the bytes reach the server before the abort overtakes them
    try:
        reply = a.abort()
        say("ABORT", reply)
        if reply.startswith("426"):
            # the transfer's 426 comes first, then the reply to ABOR itself
            say("ABORT-END", a.getresp())
    except ftplib.Error as e:
        say("ABORT", str(e).strip())
    conn.close()
    outcome(lambda: a.storbinary("STOR after-abort.wav", io.BytesIO(b"b" * 100)))
    a.quit()


def cmd_seats(host, port, user, password, seats, uploads, size):
    """`seats` connections at once, each storing `uploads` recordings of `size` bytes."""
    seats, uploads, size = int(seats), int(uploads), int(size)
    payload = b"r" * size
    failures = []
    start = threading.Barrier(seats)

    def seat(n):
        try:
            ftp = connect(host, port, user, password)
            start.wait()
            for i in range(uploads):
                name = "2026-03-05&14_%02d_%02d&O&8%02d&900&S%d&%d.wav" % (n, i, n, n, i + 1)
                ftp.storbinary("STOR " + name, io.BytesIO(payload), 65536)
            ftp.quit()
        except Exception as e:  # noqa: BLE001 - every failure is reported
            failures.append("%d: %s" % (n, e))

    threads = [threading.Thread(target=seat, args=(n,)) for n in range(seats)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for f in failures:
        say("ERR", f)
    say("DONE", seats * uploads - len(failures))


def cmd_sms_seats(host, port, user, password, seats, count):
    """`seats` connections at once, each sending `count` SMS records one after the other."""
    seats, count = int(seats), int(count)
    failures = []
    start = threading.Barrier(seats)

    def seat(n):
        try:
            ftp = connect(host, port, user, password)
            start.wait()
            for i in range(count):
                record = "0\t9.5\t2026-03-05\t14:10:00\t80%d\t139\tseat %d sms %d" % (n, n, i)
                name = record.encode("utf-8").hex().upper() + ".dat"
                ftp.storbinary("STOR " + name, io.BytesIO(b"s" * 100))
            ftp.quit()
        except Exception as e:  # noqa: BLE001 - every failure is reported
            failures.append("%d: %s" % (n, e))

    threads = [threading.Thread(target=seat, args=(n,)) for n in range(seats)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for f in failures:
        say("ERR", f)
    say("DONE", seats * count - len(failures))


def cmd_new_days(host, port, user, password, port2, days):
    """For each of `days` new days, one upload to each of two servers at the same moment
    (two seats, one per server, different names): both make the day's folder."""
    days = int(days)
    failures = []
    start = threading.Barrier(2)

    def seat(server_port, n):
        try:
            ftp = connect(host, server_port, user, password)
            for d in range(days):
                name = "2027-%02d-%02d&10_00_%02d&I&801&802&S&1.wav" % (1 + d // 28, 1 + d % 28, n)
                start.wait()
                ftp.storbinary("STOR " + name, io.BytesIO(b"n" * 1000))
            ftp.quit()
        except Exception as e:  # noqa: BLE001 - every failure is reported
            failures.append("%d: %s" % (n, e))
            start.abort()

    threads = [threading.Thread(target=seat, args=(p, n)) for n, p in enumerate((port, port2))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for f in failures:
        say("ERR", f)
    say("DONE", len(failures) == 0)


def cmd_hold(host, port, user, password, done_name, slow_name):
    """One seat finishes an upload (prints ACK) and stays connected; another keeps
    sending an upload that never ends. Both stay until the server goes away."""
    a = connect(host, port, user, password)
    reply = a.storbinary("STOR " + done_name, io.BytesIO(b"d" * 300000), 65536)
    say("ACK", reply)
    b = connect(host, port, user, password)
    b.voidcmd("TYPE I")
    conn = b.transfercmd("STOR " + slow_name)
    say("SENDING")
    try:
        while True:
            conn.sendall(b"s" * 4096)
            time.sleep(0.01)
    except OSError:
        pass
    try:
        b.voidresp()
    except (ftplib.Error, OSError, EOFError) as e:
        say("SLOW-END", str(e).strip())
    try:
        a.voidcmd("NOOP")
        say("A-ALIVE")
    except (ftplib.Error, OSError, EOFError):
        say("A-CLOSED")


def cmd_fail(host, port, user, password, how, remote):
    """One upload that does not succeed, the way `how` says:
    nodata: the data connection is never opened; thief: another local address takes the
    passive port first; drop: the control connection is reset in the middle of the
    transfer. Prints "REPLY <reply>" (or "DROPPED")."""
    import struct
    ftp = connect(host, port, user, password)
    ftp.voidcmd("TYPE I")
    if how in ("nodata", "thief"):
        reply = ftp.sendcmd("PASV")
        nums = reply[reply.index("(") + 1:reply.index(")")].split(",")
        data_port = int(nums[4]) * 256 + int(nums[5])
        thief = None
        if how == "thief":
            thief = socket.socket()
            thief.bind(("127.0.0.2", 0))
            thief.connect((host, data_port))
            time.sleep(0.2)
        ftp.putcmd("STOR " + remote)
        say("REPLY", ftp.getline().strip())
        if thief:
            thief.close()
        ftp.quit()
        return
    conn = ftp.transfercmd("STOR " + remote)
    conn.sendall(b"p" * 50000)
    time.sleep(0.3)
    for s in (ftp.sock, conn):
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    ftp.sock.close()
    time.sleep(0.2)
    conn.close()
    say("DROPPED")


def cmd_raw(host, port, user, password, *commands):
    """Sends raw commands on one logged-in session; prints each reply."""
    ftp = connect(host, port, user, password)
    for c in commands:
        try:
            say("REPLY", ftp.sendcmd(c))
        except ftplib.Error as e:
            say("REPLY", str(e).strip())
    ftp.quit()


if __name__ == "__main__":
    socket.setdefaulttimeout(60)
    globals()["cmd_" + sys.argv[1].replace("-", "_")](*sys.argv[2:])
