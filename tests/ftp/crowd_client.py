#!/usr/bin/python3
"""Many FTP clients at once against the server under test.

crowd HOST PORT COUNT ADDR...
    Waits for a line on stdin, then opens COUNT control connections, spread round-robin
    over the local source addresses ADDR..., and reads each one's first reply. Prints
    "220 N", "421 N" and "none N" (no reply within a few seconds), then holds every
    connection open until stdin ends, and closes them all.

logins HOST PORT ADDR PASSWORD COUNT
    COUNT logins one after another from ADDR, each on a new connection with ftplib;
    prints each one's outcome: the reply code of the login (230, 530, 421...).

parallel HOST PORT PASSWORD ADDR...
    One login from each ADDR, all at once (ftplib, one thread each); prints the
    outcomes in ADDR order, one per line.
"""
import ftplib
import resource
import socket
import sys
import threading

USER = "rec"


def first_reply(sock):
    sock.settimeout(5)
    data = b""
    try:
        while not data.endswith(b"\r\n"):
            chunk = sock.recv(512)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    return data[:3].decode("ascii", "replace") if len(data) >= 3 else "none"


def crowd(host, port, count, addrs):
    # Room for every connection of the crowd, whatever limit it was started under.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = int(count) + 64
    if soft != resource.RLIM_INFINITY and soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted if hard == resource.RLIM_INFINITY else min(wanted, hard), hard))
    sys.stdin.readline()
    held = []
    tally = {"220": 0, "421": 0, "none": 0}
    for i in range(int(count)):
        try:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        except OSError:
            tally["none"] += 1
            continue
        try:
            s.bind((addrs[i % len(addrs)], 0))
            s.settimeout(5)
            s.connect((host, int(port)))
        except OSError:
            s.close()
            tally["none"] += 1
            continue
        code = first_reply(s)
        tally[code if code in tally else "none"] += 1
        held.append(s)
    for code in ("220", "421", "none"):
        print(code, tally[code])
    sys.stdout.flush()
    sys.stdin.read()
    for s in held:
        s.close()


def login_once(host, port, addr, password):
    ftp = ftplib.FTP(timeout=30, source_address=(addr, 0))
    try:
        ftp.connect(host, int(port))
        return ftp.login(USER, password)[:3]
    except ftplib.all_errors as e:
        text = str(e)
        return text[:3] if text[:3].isdigit() else "none"
    finally:
        ftp.close()


def logins(host, port, addr, password, count):
    for _ in range(int(count)):
        print(login_once(host, port, addr, password))
        sys.stdout.flush()


def parallel(host, port, password, addrs):
    results = [None] * len(addrs)

    def one(i):
        results[i] = login_once(host, port, addrs[i], password)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(addrs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        print(r)


if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "crowd":
        crowd(args[0], args[1], args[2], args[3:])
    elif cmd == "logins":
        logins(*args)
    elif cmd == "parallel":
        parallel(args[0], args[1], args[2], args[3:])
    else:
        sys.exit("unknown sub-command " + cmd)
