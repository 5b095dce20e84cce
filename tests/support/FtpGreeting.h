#pragma once
// Shared by the program and main-window tests: whether our FTP server answers on a port.

#include <QByteArray>
#include <QHostAddress>
#include <QTcpSocket>

// True when something accepts connections on 127.0.0.1:port and greets with 220.
inline bool Listening(int port)
{
    QTcpSocket sock;
    sock.connectToHost(QHostAddress::LocalHost, quint16(port));
    if (!sock.waitForConnected(5000))
        return false;
    // The greeting is written by the server's own thread; no UI event loop needed.
    QByteArray got;
    for (int i = 0; i < 50 && !got.contains('\n'); ++i)
        if (sock.waitForReadyRead(200))
            got += sock.readAll();
    return got.startsWith("220");
}
