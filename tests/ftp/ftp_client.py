#!/usr/bin/python3
"""Drives the FTP server under test with Python's ftplib.

Every sub-command logs in as rec/pw, does its work and prints the server's replies that
the test checks, one per line. Any unexpected reply raises and ends with a non-zero exit.
"""
import ftplib
import os
import sys
import threading

USER, PASSWORD = "rec", "pw"


def connect(host, port):
    ftp = ftplib.FTP()
    ftp.connect(host, int(port), timeout=30)
    ftp.login(USER, PASSWORD)
    return ftp


def stor(host, port, remote, local, *flags):
    """Upload a file with STOR (or APPE), passive unless --active."""
    ftp = connect(host, port)
    ftp.set_pasv("--active" not in flags)
    verb = "APPE" if "--appe" in flags else "STOR"
    with open(local, "rb") as fp:
        print(ftp.storbinary(f"{verb} {remote}", fp, blocksize=1024 * 1024))
    print(ftp.quit())


def rest(host, port, remote, local, offset):
    """REST with an offset, then STOR: prints the REST reply or the refusal."""
    ftp = connect(host, port)
    try:
        with open(local, "rb") as fp:
            print(ftp.storbinary(f"STOR {remote}", fp, rest=int(offset)))
    except ftplib.error_perm as e:
        print(f"refused {e}")
    print(ftp.voidcmd("NOOP"))
    ftp.quit()


class Stop(Exception):
    pass


def abort(host, port, remote, local):
    """Aborts an upload after a few blocks, then uploads `local` on the same connection."""
    ftp = connect(host, port)
    sent = [0]

    def endless():
        block = b"x" * 65536
        while True:
            yield block

    class Reader:
        def __init__(self):
            self.gen = endless()

        def read(self, _n):
            return next(self.gen)

    def callback(_buf):
        sent[0] += 1
        if sent[0] == 4:
            print("abort:", ftp.abort())
            raise Stop()

    try:
        ftp.storbinary(f"STOR {remote}.aborted", Reader(), blocksize=65536, callback=callback)
    except Stop:
        pass
    print("after:", ftp.getresp())
    with open(local, "rb") as fp:
        print(ftp.storbinary(f"STOR {remote}", fp))
    print(ftp.quit())


def many(host, port, count, folder):
    """`count` seats upload folder/seatN.bin at the same time, each on its own connection."""
    errors = []

    def seat(i):
        try:
            ftp = connect(host, port)
            with open(os.path.join(folder, f"seat{i}.bin"), "rb") as fp:
                ftp.storbinary(f"STOR /seat{i}.bin", fp, blocksize=65536)
            ftp.quit()
        except Exception as e:  # reported below, the test fails on it
            errors.append(f"seat {i}: {e!r}")

    threads = [threading.Thread(target=seat, args=(i,)) for i in range(int(count))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        print("\n".join(errors))
        sys.exit(1)
    print("all done")


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    {"stor": stor, "rest": rest, "abort": abort, "many": many}[command](*args)
