#!/usr/bin/python3
"""Seats uploading recordings to one server with ftplib, as phones on the floor do.

seats.py HOST PORT USER PASSWORD TAG SEATS UPLOADS SECONDS [PAUSE] [PATIENCE]

SEATS threads each log in once and upload UPLOADS recordings one after another, each
under a name of its own whose note is TAG-seat-n. A refused upload (4xx) is tried
again, as a seat does, until SECONDS have passed since the start; PAUSE seconds (default
0) pass between uploads; a seat waits PATIENCE seconds (default 60) for any answer of the
server before it gives up on the connection (a FAIL line). Prints one line per outcome, flushed at once:
  ACK note           the server acknowledged the upload (226)
  REFUSED code note  the server refused it for now (tried again)
  FAIL note error    anything else (the seat goes on with its next upload)
and "DONE" at the end. With UPLOADS 0 each seat only logs in (tried again until
SECONDS have passed) and prints "LOGIN" once it could: the server is ready.
"""
import ftplib
import io
import sys
import threading
import time

lock = threading.Lock()


def say(*parts):
    with lock:
        print(*parts, flush=True)


PATIENCE = 60.0


def login(host, port, user, password):
    ftp = ftplib.FTP()
    ftp.connect(host, int(port), timeout=PATIENCE)
    ftp.login(user, password)
    return ftp


def seat(host, port, user, password, tag, index, uploads, deadline, pause):
    ftp = None
    if uploads == 0:
        while time.monotonic() < deadline:
            try:
                login(host, port, user, password).quit()
                say("LOGIN")
                return
            except (ftplib.Error, OSError, EOFError):
                time.sleep(0.5)
        say("FAIL", "login", "gave up")
        return
    for n in range(uploads):
        note = "%s-%d-%d" % (tag, index, n)
        name = "2026-03-05&14_07_%02d&O&80%02d&1390000%04d&Seat&5&%s.wav" % (n % 60, index, n, note)
        payload = b"RIFF" + note.encode() * 64
        while True:
            try:
                if ftp is None:
                    ftp = login(host, port, user, password)
                ftp.storbinary("STOR " + name, io.BytesIO(payload))
                say("ACK", note)
                break
            except ftplib.error_temp as e:
                say("REFUSED", str(e)[:3], note)
            except (ftplib.Error, OSError, EOFError) as e:
                say("FAIL", note, str(e).strip() or type(e).__name__)
                try:
                    if ftp is not None:
                        ftp.close()
                except OSError:
                    pass
                ftp = None
            if time.monotonic() > deadline:
                say("FAIL", note, "gave up")
                break
            time.sleep(0.2)
        if pause:
            time.sleep(pause)
    if ftp is not None:
        try:
            ftp.quit()
        except (ftplib.Error, OSError, EOFError):
            ftp.close()


def main():
    host, port, user, password, tag = sys.argv[1:6]
    seats, uploads, seconds = int(sys.argv[6]), int(sys.argv[7]), float(sys.argv[8])
    pause = float(sys.argv[9]) if len(sys.argv) > 9 else 0.0
    global PATIENCE
    PATIENCE = float(sys.argv[10]) if len(sys.argv) > 10 else 60.0
    deadline = time.monotonic() + seconds
    threads = [threading.Thread(target=seat, args=(host, port, user, password, tag, i, uploads, deadline, pause))
               for i in range(seats)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    say("DONE")


if __name__ == "__main__":
    main()
