#include "app/ServiceNotify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdint>

ServiceNotify::ServiceNotify(QObject* parent) : QObject(parent)
{
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0)
        return;
    // The timer fires only while this thread's event loop turns, so a loop that hangs
    // stops the feeding and the service manager restarts the program.
    watchdog_.setInterval(int(std::max<uint64_t>(1, usec / 2000)));
    connect(&watchdog_, &QTimer::timeout, this, [] { sd_notify(0, "WATCHDOG=1"); });
    watchdog_.start();
}

void ServiceNotify::Ready(quint16 port)
{
    if (ready_)
        return;
    ready_ = true;
    sd_notify(0, ("READY=1\nSTATUS=FTP server listening on port " + QByteArray::number(port)).constData());
}

void ServiceNotify::Stopping()
{
    watchdog_.stop();
    sd_notify(0, "STOPPING=1\nSTATUS=Stopping");
}
