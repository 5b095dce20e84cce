#pragma once
// The program as a systemd service of Type=notify: it tells the service manager when
// it is ready (the FTP port listens), when it is stopping, and, when the unit asks for a
// watchdog, that its event loop still runs. Outside a notify service (no NOTIFY_SOCKET
// in the environment) every call does nothing.

#include <QObject>
#include <QTimer>

class ServiceNotify : public QObject {
    Q_OBJECT
public:
    // Starts feeding the watchdog from this thread's event loop at half the interval
    // the service manager asked for, when it asked for one.
    explicit ServiceNotify(QObject* parent = nullptr);

    // READY=1 with a status line naming the port; the first call only (a server is
    // ready once).
    void Ready(quint16 port);
    // STOPPING=1: the program is on its way out (the FTP server stops, the store closes).
    void Stopping();

private:
    QTimer watchdog_;
    bool ready_ = false;
};
