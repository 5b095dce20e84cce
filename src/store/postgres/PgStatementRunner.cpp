#include "store/postgres/PgStatementRunner.h"

#include "common/Error.h"

#include <QCoreApplication>
#include <QThread>

#include <libpq-fe.h>

#include <utility>

namespace store_detail {

const QString& PgStatementRunner::Channel()
{
    static const QString channel = QStringLiteral("korvel_records");
    return channel;
}

const QString& PgStatementRunner::Unreachable()
{
    static const QString message = QStringLiteral("The call record store cannot be reached.");
    return message;
}

PgStatementRunner::PgStatementRunner(const StoreUrl& url, std::function<QSqlDatabase()> db,
                                     std::function<bool(QString& error)> connect)
    : url_(url), db_(std::move(db)), connect_(std::move(connect))
{
    timer_.setInterval(1000);
    QObject::connect(&timer_, &QTimer::timeout, &context_, [this] { Tick(); });
}

PgStatementRunner::~PgStatementRunner()
{
    Stop();
}

void PgStatementRunner::Start()
{
    timer_.stop();
    QString error;
    const bool ok = connect_(error);
    SetAvailable(ok, error);
    timer_.start();
}

void PgStatementRunner::Stop()
{
    timer_.stop();
    check_.Drop();
    if (probeThread_.joinable())
        probeThread_.join();
}

void PgStatementRunner::ChangedElsewhere(const QString& kind)
{
    ++dataVersion_;
    // Anything but rows added (a store set up by an earlier version says nothing).
    if (kind != u"INSERT")
        ++rewriteVersion_;
    if (onChangedElsewhere)
        onChangedElsewhere();
}

void PgStatementRunner::Notified(const QString& channel, const QString& payload)
{
    if (channel == Channel())
        ChangedElsewhere(payload);
}

pg::CallResult PgStatementRunner::Run(const QString& sql, const QVariantList& values, int deadlineMs)
{
    if (!available_) {
        pg::CallResult r;
        r.error = Unreachable();
        return r;
    }
    Settle();
    if (!available_) {
        pg::CallResult r;
        r.error = Unreachable();
        return r;
    }
    pg::CallResult r = pg::Call(db_(), sql, values, deadlineMs,
                                [this](const QString& channel, const QString& payload) { Notified(channel, payload); });
    if (r.ok)
        return r;
    if (r.timedOut)
        SetAvailable(false, r.error); // the connection is cut; the timer reconnects
    else
        CheckConnection();
    return r;
}

void PgStatementRunner::SetAvailable(bool available, const QString& message)
{
    const bool changed = available != available_ || !everReported_;
    available_ = available;
    check_.Drop(); // the connection is cut or new
    if (available) {
        // Whatever happened while the connection was down went unseen.
        ++dataVersion_;
        ++rewriteVersion_;
    }
    if (changed) {
        // The first state is reported only when it is bad: a store that opens fine
        // says so through the start-up itself.
        const bool report = everReported_ || !available;
        everReported_ = true;
        if (report && onAvailability)
            onAvailability(available, message);
    }
}

void PgStatementRunner::Settle()
{
    if (!check_.Out())
        return;
    QString error;
    if (check_.Finish(error, [this](const QString& channel, const QString& payload) { Notified(channel, payload); })
        == pg::LivenessCheck::State::Failed)
        SetAvailable(false, error);
}

void PgStatementRunner::KeepChecking()
{
    using State = pg::LivenessCheck::State;
    QString error;
    const State s =
        check_.Poll(error, [this](const QString& channel, const QString& payload) { Notified(channel, payload); });
    if (s == State::Waiting)
        return;
    // Answered (or none out yet): the next check goes out now, its answer taken later.
    if (s == State::Failed || check_.Send(pg::ConnectionOf(db_()), error) == State::Failed)
        SetAvailable(false, error);
}

void PgStatementRunner::CheckConnection()
{
    if (!available_)
        return;
    if (check_.Out()) {
        Settle(); // its answer tells
        return;
    }
    const pg::CallResult r =
        pg::Call(db_(), QStringLiteral("SELECT 1"), {}, pg::kCheckDeadlineMs,
                 [this](const QString& channel, const QString& payload) { Notified(channel, payload); });
    if (!r.ok)
        SetAvailable(false, r.error);
}

QString PgStatementRunner::ConnectionInfo() const
{
    // The same connection parameters as the driver's, in libpq's key = 'value' form.
    const auto quoted = [](const QString& v) {
        QString out = QStringLiteral("'");
        for (const QChar c : v) {
            if (c == u'\\' || c == u'\'')
                out += u'\\';
            out += c;
        }
        return out + u'\'';
    };
    QStringList parts;
    if (!url_.host.isEmpty())
        parts << QStringLiteral("host=") + quoted(url_.host);
    if (url_.port > 0)
        parts << QStringLiteral("port=") + QString::number(url_.port);
    if (!url_.database.isEmpty())
        parts << QStringLiteral("dbname=") + quoted(url_.database);
    if (!url_.user.isEmpty())
        parts << QStringLiteral("user=") + quoted(url_.user);
    parts << url_.ConnectOptions().split(u';', Qt::SkipEmptyParts);
    return parts.join(u' ');
}

void PgStatementRunner::Tick()
{
    if (available_) {
        // On the program's main thread (the windows') the check is not waited for; a
        // thread of its own (the intake's writer, the list's reader) waits for it, so
        // nothing else finds a check out on its connection.
        const QCoreApplication* app = QCoreApplication::instance();
        if (app && QThread::currentThread() == app->thread())
            KeepChecking();
        else
            CheckConnection();
        return;
    }
    // While the server cannot be reached, whether it answers again is asked on a thread
    // of its own (an attempt may wait out the whole connect timeout), so the thread that
    // owns this store (the window's, for its list) never waits for a link that is down;
    // the connection itself is made here once the server answers.
    const int probe = probe_->load();
    if (probe == kProbing)
        return;
    if (probeThread_.joinable())
        probeThread_.join();
    if (probe != kAnswered) {
        probe_->store(kProbing);
        probeThread_ = std::thread([state = probe_, info = ConnectionInfo().toUtf8()] {
            state->store(PQping(info.constData()) == PQPING_OK ? kAnswered : kSilent);
        });
        return;
    }
    probe_->store(kSilent);
    QString error;
    bool ok = false;
    try {
        ok = connect_(error);
    } catch (const KorvelError& e) {
        error = e.message();
    }
    if (!ok)
        return;
    SetAvailable(true, QString());
    if (onChangedElsewhere)
        onChangedElsewhere(); // whatever happened meanwhile: load again
}

} // namespace store_detail
