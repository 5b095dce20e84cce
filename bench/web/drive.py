#!/usr/bin/python3
"""Web page benchmark driver.

drive.py ROUNDS WEB_URL CAFILE USER PASSWORD PEER=HOST:PORT:USER:PASS:CWD:DIR OURS=HOST:PORT:USER:PASS:CWD:DIR

1. Searches: the searches bench_store times, each REPEAT times through the page's API
   (/api/calls, first page of 50, newest first) on a million calls; the server's own time
   (its Server-Timing header) and the time the client waited, medians and maxima.
2. Per round (order rotating): 20 seats log in, then upload 50 files of 64 KiB each at
   once (uploads per second from the first STOR to the last 226) on the peer (vsftpd),
   on ours with nobody listening, and on ours while 50 listeners stream a recording over
   HTTPS at four times its playing rate (a browser's read-ahead). Medians, ranges, ratios
   against the peer; the listeners' bytes per second. Then one burst while the listeners
   take it as fast as they can (the worst case), and the searches while they stream.
"""
import http.client
import json
import os
import ssl
import statistics
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from ftpseats import Payload, burst, clean, connect  # noqa: E402

SEATS, UPLOADS, SIZE, LISTENERS = 20, 50, 65536, 50
# A listener takes the recording at four times its playing rate (8 kHz 16-bit: 16 KB/s),
# as a browser's player reads ahead; 0: as fast as it can (the worst case).
PACE = 64000
SEARCHES = ["", "138 张伟", "13812345678", "陈", "意向"]
REPEAT = 15


def ftp_target(text):
    name, rest = text.split("=", 1)
    host, port, user, password, cwd, folder = rest.split(":", 5)
    return {"name": name, "host": host, "port": int(port), "user": user, "password": password, "cwd": cwd,
            "dir": folder}


class Web:
    def __init__(self, url, cafile, user, password):
        u = urllib.parse.urlsplit(url)
        self.host, self.port = u.hostname, u.port
        self.context = ssl.create_default_context(cafile=cafile)
        self.context.check_hostname = False
        c = self.connection()
        c.request("POST", "/api/login", json.dumps({"name": user, "password": password}),
                  {"Content-Type": "application/json"})
        r = c.getresponse()
        body = r.read()
        if r.status != 200:
            raise SystemExit("log-in refused: %d %s" % (r.status, body))
        self.cookie = r.getheader("Set-Cookie").split(";")[0]
        c.close()

    def connection(self):
        return http.client.HTTPSConnection(self.host, self.port, context=self.context, timeout=120)

    def search(self, conn, text):
        t0 = time.perf_counter()
        conn.request("GET", "/api/calls?limit=50&q=" + urllib.parse.quote(text), headers={"Cookie": self.cookie})
        r = conn.getresponse()
        body = r.read()
        waited = (time.perf_counter() - t0) * 1000
        if r.status != 200:
            raise SystemExit("search %r: %d %s" % (text, r.status, body[:200]))
        server = float(r.getheader("Server-Timing").split("dur=")[1])
        return server, waited, json.loads(body)["count"]

    def find(self, text):
        c = self.connection()
        _, _, _ = self.search(c, text)
        c.request("GET", "/api/calls?limit=1&q=" + urllib.parse.quote(text), headers={"Cookie": self.cookie})
        rows = json.loads(c.getresponse().read())["rows"]
        c.close()
        return rows[0]["id"]


def time_searches(web, label):
    """Each search REPEAT times, the texts taken in turn, so that every request selects
    its calls anew (the server keeps a result only while the text stays the same)."""
    conn = web.connection()
    server = {t: [] for t in SEARCHES}
    waited = {t: [] for t in SEARCHES}
    counts = {}
    for _ in range(REPEAT):
        for text in SEARCHES:
            s, w, counts[text] = web.search(conn, text)
            server[text].append(s)
            waited[text].append(w)
    for text in SEARCHES:
        print("  %-14s %-16s %8d calls  server %6.1f ms (max %6.1f)  client %6.1f ms (max %6.1f)" % (
            label, repr(text), counts[text], statistics.median(server[text]), max(server[text]),
            statistics.median(waited[text]), max(waited[text])))
    conn.close()


BURSTS = [0]


def seats(s):
    """SEATS connections upload UPLOADS files of SIZE bytes each at once: uploads/s. Every
    burst has names of its own, and its files stay until the end of the run (as in
    bench/intake: deleting a thousand files before the next burst slows the creation of
    files on a file system without a journal for half a minute)."""
    BURSTS[0] += 1
    tag = "Seat%d" % BURSTS[0]

    def name(i, n):
        return "2026-03-05&14_%02d_%02d&O&80%02d&1380000%04d&%s&30.wav" % (n // 60, n % 60, i, n, tag)

    return burst([s], SEATS, UPLOADS, SIZE, name, pattern="*&%s&*" % tag, keep=True)[0]


class Listeners:
    """LISTENERS clients streaming the recording of one call, over and over, at full speed."""

    def __init__(self, web, call_id, pace):
        self.web, self.path, self.pace = web, "/api/calls/%d/recording" % call_id, pace
        self.stop = threading.Event()
        self.bytes = 0
        self.lock = threading.Lock()
        self.errors = []
        self.threads = [threading.Thread(target=self.listen) for _ in range(LISTENERS)]

    def listen(self):
        conn = self.web.connection()
        try:
            while not self.stop.is_set():
                conn.request("GET", self.path, headers={"Cookie": self.web.cookie})
                r = conn.getresponse()
                got = 0
                t0 = time.perf_counter()
                while True:
                    block = r.read(16384)
                    if not block:
                        break
                    got += len(block)
                    with self.lock:
                        self.bytes += len(block)
                    if self.stop.is_set():
                        break
                    if self.pace:
                        ahead = got / self.pace - (time.perf_counter() - t0)
                        if ahead > 0:
                            time.sleep(ahead)
                if self.stop.is_set():
                    break
                if r.status != 200:
                    self.errors.append(r.status)
                    break
        except Exception as e:
            if not self.stop.is_set():
                self.errors.append(repr(e))
        finally:
            conn.close()

    def __enter__(self):
        for t in self.threads:
            t.start()
        time.sleep(1.0)  # every listener is streaming
        self.t0 = time.perf_counter()
        self.b0 = self.bytes
        return self

    def __exit__(self, *exc):
        self.rate = (self.bytes - self.b0) / (time.perf_counter() - self.t0)
        self.stop.set()
        for t in self.threads:
            t.join()


def fmt(values):
    return "%7.0f [%.0f-%.0f]" % (statistics.median(values), min(values), max(values))


def main():
    rounds = int(sys.argv[1])
    url, cafile, user, password = sys.argv[2:6]
    peer, ours = ftp_target(sys.argv[6]), ftp_target(sys.argv[7])
    web = Web(url, cafile, user, password)

    # The recording the listeners hear: a minute of 8 kHz 16-bit mono, uploaded as a seat would.
    f = connect(ours)
    wav = b"RIFF" + (960036).to_bytes(4, "little") + b"WAVEfmt " + (16).to_bytes(4, "little") + \
        bytes([1, 0, 1, 0]) + (8000).to_bytes(4, "little") + (16000).to_bytes(4, "little") + bytes([2, 0, 16, 0]) + \
        b"data" + (960000).to_bytes(4, "little") + bytes(960000)
    f.storbinary("STOR 2026-03-05&14_07_09&I&801&802&Listened&60.wav", Payload(wav))
    f.quit()
    time.sleep(1.5)
    call_id = web.find("Listened")
    print("== searches on a million calls (%d times each, first page of 50)" % REPEAT)
    time_searches(web, "quiet")

    print("== %d rounds: %d seats x %d uploads of %d bytes; %d listeners streaming a %d-byte recording at %d B/s"
          % (rounds, SEATS, UPLOADS, SIZE, LISTENERS, len(wav), PACE))
    results = {"vsftpd": [], "ours": [], "ours+listeners": []}
    listened = []
    for r in range(rounds):
        order = ["vsftpd", "ours", "ours+listeners"]
        order = order[r % 3:] + order[:r % 3]
        for what in order:
            if what == "vsftpd":
                rate = seats(peer)
            elif what == "ours":
                rate = seats(ours)
            else:
                with Listeners(web, call_id, PACE) as l:
                    rate = seats(ours)
                listened.append(l.rate)
                if l.errors:
                    raise SystemExit("listeners failed: %s" % l.errors[:3])
            results[what].append(rate)
            print("  round %d %-15s %7.0f uploads/s" % (r + 1, what, rate))
    print("== medians [range], uploads/s")
    for what, values in results.items():
        ratio = statistics.median(values) / statistics.median(results["vsftpd"])
        print("  %-15s %s   ratio to vsftpd %.2f" % (what, fmt(values), ratio))
    print("  listeners took %.1f MB/s in all (median of rounds), %.0f KB/s each" % (
        statistics.median(listened) / 1e6, statistics.median(listened) / LISTENERS / 1e3))
    print("== one burst while the %d listeners take the recording as fast as they can (worst case)" % LISTENERS)
    with Listeners(web, call_id, 0) as l:
        rate = seats(ours)
    print("  ours+listeners, unpaced %7.0f uploads/s; listeners took %.1f MB/s" % (rate, l.rate / 1e6))
    print("== searches while %d listeners stream" % LISTENERS)
    with Listeners(web, call_id, PACE):
        time_searches(web, "50 listeners")
    for s in (peer, ours):
        clean(s, "*&Seat*&*")


if __name__ == "__main__":
    main()
