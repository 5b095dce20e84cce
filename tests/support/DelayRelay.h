#pragma once
// Distance between a test's programs and a database on the same machine:
// tests/support/delay_relay.py run as a child process, joined to the database's socket,
// holding every byte for a one-way delay, and silent on command (a cut link).

#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

class DelayRelay {
public:
    // target: "HOST:PORT" or the path of a Unix socket.
    DelayRelay(const QString& target, int delayMs)
    {
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        process_.start(QStringLiteral("/usr/bin/python3"),
                       {QStringLiteral(KORVEL_SOURCE_DIR "/tests/support/delay_relay.py"), target,
                        QString::number(delayMs)});
        if (!process_.waitForStarted(10000))
            return;
        // Whole lines only: the line may arrive in pieces.
        while (port_ == 0) {
            if (!process_.canReadLine()) {
                if (!process_.waitForReadyRead(10000))
                    break;
                continue;
            }
            const QString line = QString::fromUtf8(process_.readLine()).trimmed();
            if (line.startsWith(QLatin1String("PORT ")))
                port_ = line.mid(5).toInt();
        }
        if (port_ == 0)
            error_ = QStringLiteral("no port (state %1, exit %2): ").arg(int(process_.state())).arg(process_.exitCode())
                     + QString::fromUtf8(process_.readAllStandardOutput() + process_.readAllStandardError());
    }
    ~DelayRelay()
    {
        process_.closeWriteChannel(); // the relay ends at the end of its input
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    DelayRelay(const DelayRelay&) = delete;
    DelayRelay& operator=(const DelayRelay&) = delete;

    // The relay of the database a PostgreSQL URI names (on a Unix socket, as
    // ScratchPostgres gives them): ?host=DIR&port=N -> DIR/.s.PGSQL.N.
    static QString SocketOf(const QString& url)
    {
        const QRegularExpression host(QStringLiteral("[?&]host=([^&]+)")), port(QStringLiteral("[?&]port=(\\d+)"));
        return QUrl::fromPercentEncoding(host.match(url).captured(1).toUtf8()) + QStringLiteral("/.s.PGSQL.")
               + port.match(url).captured(1);
    }
    // The same database reached through this relay over TCP.
    QString Url(const QString& url) const
    {
        const QRegularExpression db(QStringLiteral("^postgresql://([^@/]*)@[^/]*/([^?]*)"));
        const auto m = db.match(url);
        return QStringLiteral("postgresql://%1@127.0.0.1:%2/%3").arg(m.captured(1)).arg(port_).arg(m.captured(2));
    }

    bool Ok() const { return port_ > 0; }
    // Why the relay did not start (its error output).
    const QString& Error() const { return error_; }
    int Port() const { return port_; }
    bool Silent() { return Command("silent"); }
    bool Resume() { return Command("resume"); }
    bool SetDelay(int ms) { return Command("delay " + QByteArray::number(ms)); }

private:
    bool Command(const QByteArray& command)
    {
        process_.write(command + '\n');
        process_.waitForBytesWritten(5000);
        const QString ok = QLatin1String("OK ") + QString::fromUtf8(command);
        for (;;) {
            while (process_.canReadLine())
                if (QString::fromUtf8(process_.readLine()).trimmed() == ok)
                    return true;
            if (!process_.waitForReadyRead(5000))
                return false;
        }
    }

    QProcess process_;
    int port_ = 0;
    QString error_;
};
