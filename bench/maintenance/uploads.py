#!/usr/bin/python3
"""Uploads small recordings to a running server, one after another on one seat, until
the file STOP exists; then prints: uploads ok, refused, median and 95th percentile
seconds per upload (login excluded).

uploads.py PORT USER PASSWORD STOP"""
import ftplib
import io
import os
import statistics
import sys
import time

port, user, password, stop = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
ftp = ftplib.FTP()
ftp.connect("127.0.0.1", port, timeout=60)
ftp.login(user, password)
ok = refused = 0
times = []
n = 0
while not os.path.exists(stop):
    n += 1
    name = "2031-01-01&12_00_%02d&I&801&802&Bench%d&30.wav" % (n % 60, n)
    t = time.perf_counter()
    try:
        ftp.storbinary("STOR " + name, io.BytesIO(b"RIFF" + bytes(4092)))
        ok += 1
        times.append(time.perf_counter() - t)
    except ftplib.all_errors:
        refused += 1
ftp.quit()
times.sort()
p95 = times[int(len(times) * 0.95)] if times else 0
print("%d %d %.4f %.4f" % (ok, refused, statistics.median(times) if times else 0, p95))
