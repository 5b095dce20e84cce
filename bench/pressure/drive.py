#!/usr/bin/python3
"""Pressure on a running FTP server, for bench/pressure/run.sh.

flood HOST PORT COUNT ADDRS USER PASSWORD FILE
    Opens COUNT idle control connections spread over ADDRS loopback addresses
    (127.0.1.1, 127.0.1.2, ...), tallies their first replies, and while they are held,
    uploads FILE with ftplib from 127.0.0.1; prints the tally, the upload's reply and
    seconds.
guess HOST PORT CONNECTIONS ADDRS SECONDS USER
    CONNECTIONS threads (spread over ADDRS addresses 127.0.2.x) log in with wrong
    passwords for SECONDS, each on its own connection, a new one after a refusal or a
    close; prints wrong-password answers (530) per second and the count of 421.
"""
import ftplib
import socket
import sys
import threading
import time


def flood(host, port, count, addrs, user, password, path):
    port, count, addrs = int(port), int(count), int(addrs)
    held, tally = [], {}
    start = time.monotonic()
    for i in range(count):
        s = socket.socket()
        s.bind((f"127.0.1.{1 + i % addrs}", 0))
        s.settimeout(10)
        try:
            s.connect((host, port))
            code = s.recv(512)[:3].decode() or "none"
        except OSError as e:
            code = "error:" + type(e).__name__
        tally[code] = tally.get(code, 0) + 1
        held.append(s)
    print("connections", count, "from", addrs, "addresses in %.1f s:" % (time.monotonic() - start), tally)
    t0 = time.monotonic()
    try:
        ftp = ftplib.FTP(timeout=60, source_address=("127.0.0.1", 0))
        ftp.connect(host, port)
        ftp.login(user, password)
        with open(path, "rb") as fp:
            reply = ftp.storbinary("STOR " + "2026-03-05&14_07_09&I&801&802&Li&95.wav", fp)
        ftp.quit()
    except ftplib.all_errors as e:
        reply = "failed: %s" % e
    print("upload during the flood: %s in %.2f s" % (reply, time.monotonic() - t0))
    for s in held:
        s.close()


def guess(host, port, connections, addrs, seconds, user):
    port, connections, addrs, seconds = int(port), int(connections), int(addrs), float(seconds)
    counts = {"530": 0, "421": 0, "other": 0}
    lock = threading.Lock()
    end = time.monotonic() + seconds

    def worker(i):
        addr = f"127.0.2.{1 + i % addrs}"
        n = 0
        while time.monotonic() < end:
            ftp = ftplib.FTP(timeout=max(1.0, end - time.monotonic() + 1), source_address=(addr, 0))
            try:
                ftp.connect(host, port)
                while time.monotonic() < end:
                    n += 1
                    try:
                        ftp.login(user, "guess%d-%d" % (i, n))
                        code = "230"
                    except ftplib.error_perm as e:
                        code = str(e)[:3]
                    with lock:
                        counts[code if code in counts else "other"] += 1
            except ftplib.error_temp as e:
                with lock:
                    counts["421" if str(e).startswith("421") else "other"] += 1
                time.sleep(0.2)
            except (OSError, EOFError, ftplib.Error):
                pass
            finally:
                ftp.close()

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("%d connections from %d addresses, %.0f s: %.2f wrong-password answers/s, %d refusals (421)"
          % (connections, addrs, seconds, counts["530"] / seconds, counts["421"]))


if __name__ == "__main__":
    {"flood": flood, "guess": guess}[sys.argv[1]](*sys.argv[2:])
