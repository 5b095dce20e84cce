#!/usr/bin/python3
"""Drives the FTP server under test over explicit TLS with Python's ftplib.FTP_TLS.

Every sub-command prints the server's replies that the test checks, one per line. An
unexpected reply raises and ends with a non-zero exit.
"""
import ftplib
import socket
import ssl
import sys

USER, PASSWORD = "rec", "pw"


class Recording(ftplib.FTP_TLS):
    """Stock FTP_TLS that remembers whether its last data connection resumed a session."""
    reused = None

    def ntransfercmd(self, cmd, rest=None):
        conn, size = super().ntransfercmd(cmd, rest)
        if isinstance(conn, ssl.SSLSocket):
            self.reused = conn.session_reused
        return conn, size


class Resuming(Recording):
    """Offers the control connection's TLS session on every protected data connection, as
    curl, lftp and FileZilla do."""

    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        if self._prot_p:
            conn = self.context.wrap_socket(conn, server_hostname=self.host, session=self.sock.session)
            self.reused = conn.session_reused
        return conn, size


def connect(host, port, cafile, cls=Recording):
    context = ssl.create_default_context(cafile=cafile)
    # Strict about TLS's own end of a connection, as current Python releases are: a data
    # connection closed without the server's close_notify fails the upload.
    context.options &= ~ssl.OP_IGNORE_UNEXPECTED_EOF
    ftp = cls(context=context)
    ftp.connect(host, int(port), timeout=30)
    return ftp


def stor(host, port, cafile, remote, local, *flags):
    """Log in over TLS, PROT P, upload; --active for PORT, --resume to resume the session."""
    ftp = connect(host, port, cafile, Resuming if "--resume" in flags else Recording)
    print(ftp.login(USER, PASSWORD))
    print(ftp.prot_p())
    ftp.set_pasv("--active" not in flags)
    with open(local, "rb") as fp:
        print(ftp.storbinary(f"STOR {remote}", fp, blocksize=256 * 1024))
    print(f"reused {ftp.reused}")
    print(ftp.quit())


def plain(host, port):
    """A plain login: prints the refusal or the welcome."""
    ftp = ftplib.FTP()
    ftp.connect(host, int(port), timeout=30)
    try:
        print(ftp.login(USER, PASSWORD))
    except ftplib.error_perm as e:
        print(f"refused {e}")


def clear_data(host, port, cafile, remote, local):
    """Log in over TLS but keep data in the clear (PROT C): prints the upload's refusal."""
    ftp = connect(host, port, cafile)
    print(ftp.login(USER, PASSWORD))
    print(ftp.prot_c())
    try:
        with open(local, "rb") as fp:
            print(ftp.storbinary(f"STOR {remote}", fp))
    except ftplib.error_perm as e:
        print(f"refused {e}")
    print(ftp.quit())


def commands(host, port, cafile):
    """The TLS commands' replies before and after AUTH TLS."""
    ftp = connect(host, port, cafile)
    for line in ("PBSZ 0", "PROT P", "AUTH XYZ"):
        try:
            print(ftp.sendcmd(line))
        except ftplib.all_errors as e:
            print(e)
    print(ftp.auth())
    for line in ("AUTH TLS", "PBSZ 0", "PROT S", "PROT Q", "CCC", "PROT C", "PROT P"):
        try:
            print(ftp.sendcmd(line))
        except ftplib.all_errors as e:
            print(e)
    print(ftp.login(USER, PASSWORD))
    print(ftp.quit())


def foreign(host, port, cafile, remote, source):
    """A protected passive data connection made from another local address: prints the refusal."""
    ftp = connect(host, port, cafile)
    ftp.login(USER, PASSWORD)
    ftp.prot_p()
    data_host, data_port = ftp.makepasv()
    conn = socket.create_connection((host, data_port), timeout=30, source_address=(source, 0))
    try:
        print(ftp.sendcmd(f"STOR {remote}"))
    except ftplib.error_temp as e:
        print(f"refused {e}")
    conn.close()
    print(ftp.quit())


def data_handshake(host, port, cafile, remote, mode):
    """A protected passive data connection that never starts TLS ("silent") or sends plain
    text instead ("plain"): prints the replies, then shows the control connection goes on."""
    ftp = connect(host, port, cafile)
    ftp.login(USER, PASSWORD)
    ftp.prot_p()
    data_host, data_port = ftp.makepasv()
    conn = socket.create_connection((host, data_port), timeout=30)
    print(ftp.sendcmd(f"STOR {remote}"))
    if mode == "plain":
        conn.sendall(b"RIFF plain bytes where a ClientHello belongs\r\n" * 4)
    try:
        print(ftp.getresp())
    except ftplib.all_errors as e:
        print(f"refused {e}")
    conn.close()
    print(ftp.voidcmd("NOOP"))
    print(ftp.quit())


def cut(host, port, cafile, remote, size, how):
    """A protected upload of `size` bytes; after half of them the data connection ends
    with a bare TCP close ("tcp": no close_notify) or TLS's own close ("tls", the whole
    file sent). Prints the transfer's final reply."""
    ftp = connect(host, port, cafile, Resuming)
    ftp.login(USER, PASSWORD)
    ftp.prot_p()
    conn = ftp.transfercmd(f"STOR {remote}")
    size = int(size)
    if how == "tcp":
        conn.sendall(b"c" * (size // 2))
        # The TLS layer is dropped without a word: the socket underneath is closed.
        raw = socket.socket(fileno=conn.detach())
        raw.close()
    else:
        conn.sendall(b"c" * size)
        conn.unwrap().close()
    try:
        print(ftp.voidresp())
    except ftplib.all_errors as e:
        print(f"refused {e}")
    print(ftp.quit())


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    {"stor": stor, "plain": plain, "clear-data": clear_data, "commands": commands,
     "foreign": foreign, "data-handshake": data_handshake, "cut": cut}[command](*args)
