#!/usr/bin/python3
"""Writes COUNT recording files below FOLDER, as the intake files them: one folder per
call date, names date&time&direction&caller&called&name&seconds.wav, a few bytes each.

make_tree.py FOLDER COUNT [PER_DAY]"""
import datetime
import os
import sys

folder, count = sys.argv[1], int(sys.argv[2])
per_day = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
start = datetime.date(2020, 1, 1)
payload = b"RIFF\x24\x00\x00\x00WAVE"
made = 0
day = 0
while made < count:
    date = (start + datetime.timedelta(days=day)).isoformat()
    d = os.path.join(folder, date)
    os.makedirs(d, exist_ok=True)
    for i in range(min(per_day, count - made)):
        s = 8 * 3600 + i * 30
        name = "%s&%02d_%02d_%02d&%s&8%03d&9%03d&Li&%d.wav" % (
            date, s // 3600, s // 60 % 60, s % 60, "IO"[i % 2], i % 1000, (i * 7) % 1000, 5 + i % 600)
        fd = os.open(os.path.join(d, name), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.write(fd, payload)
        os.close(fd)
        made += 1
    day += 1
