#!/usr/bin/python3
"""FTPS upload benchmark driver: races FTP servers over explicit TLS on loopback, round by round.

drive.py ROUNDS SEATS UPLOADS SIZE BIG_MIB CAFILE NAME=HOST:PORT:USER:PASS:DIR:CWD ...

The last server named is the peer the others are compared with. DIR is where the server
files the uploads on this machine, CWD the remote folder to upload into (may be empty).
Every connection does AUTH TLS, PBSZ 0 and PROT P, and offers the control connection's
TLS session on each data connection (as curl, lftp and FileZilla do).

Per round and server (order rotating between rounds):
  big   one BIG_MIB MiB upload with 1 MiB blocks: seconds from STOR to 226;
  seats SEATS connections log in, then upload UPLOADS files of SIZE bytes each at once:
        uploads per second from the first STOR to the last 226 (logins timed apart).
Uploaded files are deleted after each measurement."""
import ftplib
import os
import ssl
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from ftpseats import burst, check_big, seat_names, send_big  # noqa: E402


class ResumingFTP(ftplib.FTP_TLS):
    """FTP_TLS whose data connections resume the control connection's TLS session."""
    resumed = 0
    data_connections = 0

    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        conn = self.context.wrap_socket(conn, server_hostname=self.host, session=self.sock.session)
        self.data_connections += 1
        self.resumed += conn.session_reused
        return conn, size


def connect(s):
    ftp = ResumingFTP(context=s["context"])
    ftp.connect(s["host"], s["port"], timeout=300)
    ftp.auth()
    ftp.login(s["user"], s["password"])
    ftp.prot_p()
    if s["cwd"]:
        ftp.cwd(s["cwd"])
    ftp.voidcmd("TYPE I")
    return ftp


def big(s, mib, tag):
    # Every big upload starts with the written-back state levelled (see bench/intake).
    os.sync()
    ftp = connect(s)
    elapsed = send_big(ftp, mib, tag)
    s["cipher"] = "%s %s, data session resumed: %s" % (
        ftp.sock.version(), ftp.sock.cipher()[0], "yes" if ftp.resumed else "no")
    ftp.quit()
    check_big(s, mib, tag)
    return elapsed


def seats(s, count, uploads, size, tag):
    return burst([s], count, uploads, size, seat_names(tag, count), login=connect)


def main():
    rounds, count, uploads, size, mib = (int(a) for a in sys.argv[1:6])
    context = ssl.create_default_context(cafile=sys.argv[6])
    servers = []
    for arg in sys.argv[7:]:
        name, rest = arg.split("=", 1)
        host, port, user, password, folder, cwd = rest.split(":")
        servers.append(dict(name=name, host=host, port=int(port), user=user, password=password,
                            dir=folder, cwd=cwd, context=context))
    res = {s["name"]: dict(big=[], rate=[], login=[]) for s in servers}
    for r in range(rounds):
        k = r % len(servers)
        for s in servers[k:] + servers[:k]:
            t = big(s, mib, "r%d" % r)
            rate, login = seats(s, count, uploads, size, "r%d" % r)
            for key, value in (("big", t), ("rate", rate), ("login", login)):
                res[s["name"]][key].append(value)
            print("round %d %-13s big %6.2f s (%6.1f MiB/s)  seats %7.1f uploads/s  logins %.2f s" % (
                r + 1, s["name"], t, mib / t, rate, login), flush=True)
    print()
    for s in servers:
        print("%-13s %s" % (s["name"], s.get("cipher", "")))
    med = {n: {k: statistics.median(v) for k, v in d.items()} for n, d in res.items()}
    for n, m in med.items():
        print("median %-13s big %6.2f s (range %.2f-%.2f)  seats %7.1f uploads/s (range %.1f-%.1f)  logins %.2f s" % (
            n, m["big"], min(res[n]["big"]), max(res[n]["big"]), m["rate"], min(res[n]["rate"]),
            max(res[n]["rate"]), m["login"]))
    peer = servers[-1]["name"]
    for s in servers[:-1]:
        a = s["name"]
        print("ratio   %s/%s  1 GiB upload time %.3f (goal <= 1.0)   seats uploads/s %.3f (goal >= 0.9)" % (
            a, peer, med[a]["big"] / med[peer]["big"], med[a]["rate"] / med[peer]["rate"]))


if __name__ == "__main__":
    main()
