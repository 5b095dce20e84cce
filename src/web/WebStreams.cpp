// The answers of the web page that outlive their request: recordings sent a block at a
// time as the client takes them (with byte ranges, so the player can seek), and the
// event stream that tells open pages of new calls.
#include "web/WebServer.h"

#include "web/ByteRange.h"
#include "web/WebCall.h"
#include "web/WebReply.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <QUrl>

namespace web {

namespace {
constexpr qint64 kBlock = 64 * 1024;
// Blocks are added while less than this waits in the socket: a slow listener holds
// little memory, a fast one is never waiting for the event loop.
constexpr qint64 kQueued = 256 * 1024;

QByteArray AudioType(const QString& file)
{
    const QString suffix = QFileInfo(file).suffix().toLower();
    if (suffix == u"wav")
        return "audio/wav";
    if (suffix == u"mp3")
        return "audio/mpeg";
    if (suffix == u"ogg" || suffix == u"opus")
        return "audio/ogg";
    if (suffix == u"amr")
        return "audio/amr";
    return "application/octet-stream";
}
} // namespace

QString WebServer::recordingFile(const CallRow& row) const
{
    const QString folder = core_.recordingsFolder ? core_.recordingsFolder() : QString();
    const QString path = row.Text(CallRow::rPath);
    if (folder.isEmpty() || path.isEmpty())
        return {};
    const QString base = QFileInfo(folder).canonicalFilePath();
    const QFileInfo info(path);
    const QString real = info.canonicalFilePath(); // links resolved: a link out of the folder is out
    if (base.isEmpty() || real.isEmpty() || !QFileInfo(real).isFile() || !real.startsWith(base + u'/'))
        return {};
    return real;
}

void WebServer::recording(Call& c, int64_t id, bool download)
{
    const auto row = calls_.call(id);
    if (!row)
        return ReplyError(c.r(), 404, QStringLiteral("没有这条通话记录"));
    const QString file = recordingFile(*row);
    auto s = std::make_unique<Stream>();
    s->file.setFileName(file);
    if (file.isEmpty() || !s->file.open(QIODevice::ReadOnly))
        return ReplyError(c.r(), 404, QStringLiteral("这条通话的录音无法读取"));
    const int64_t size = s->file.size();
    const ByteRange range = download ? ByteRange{} : ParseByteRange(c.header("Range"), size);
    if (range.kind == ByteRange::Unsatisfiable)
        return Reply(c.r(), 416, "application/json; charset=utf-8", R"({"error":"范围无效"})",
                     {{"Content-Range", "bytes */" + QByteArray::number(size)}});
    // A listen is recorded when playing starts at the beginning, not at every seek.
    if (download || range.kind == ByteRange::Whole || range.first == 0)
        audit_.append(c.user->name, c.address, download ? QStringLiteral("download") : QStringLiteral("listen"), id);
    HeaderFields fields{{"Content-Type", AudioType(file)}, {"Accept-Ranges", "bytes"}};
    int status = 200;
    int64_t first = 0;
    s->remaining = size;
    if (range.kind == ByteRange::Part) {
        status = 206;
        first = range.first;
        s->remaining = range.length();
        fields.emplace_back("Content-Range", "bytes " + QByteArray::number(range.first) + '-'
                                                 + QByteArray::number(range.last) + '/' + QByteArray::number(size));
    }
    fields.emplace_back("Content-Length", QByteArray::number(s->remaining));
    if (download)
        fields.emplace_back("Content-Disposition",
                            "attachment; filename*=UTF-8''" + QUrl::toPercentEncoding(QFileInfo(file).fileName()));
    s->file.seek(first);
    ReplyHead(c.r(), status, fields);
    s->responder = std::move(c.responder);
    s->socket = c.socket;
    Stream* raw = s.get();
    streams_.push_back(std::move(s));
    raw->written = connect(raw->socket, &QTcpSocket::bytesWritten, this, [this, raw] { pump(raw); });
    raw->closed = connect(raw->socket, &QTcpSocket::disconnected, this, [this, raw] {
        raw->remaining = 0;
        pump(raw);
    });
    pump(raw);
}

void WebServer::pump(Stream* s)
{
    QTcpSocket* socket = s->socket.data();
    const auto connected = [socket] { return socket && socket->state() == QAbstractSocket::ConnectedState; };
    while (s->remaining > 0 && connected() && socket->bytesToWrite() < kQueued) {
        const QByteArray block = s->file.read(std::min<int64_t>(kBlock, s->remaining));
        if (block.isEmpty()) { // the file shrank: the client sees a short answer
            socket->abort();
            break;
        }
        socket->write(block);
        s->remaining -= block.size();
    }
    if (s->remaining > 0 && connected())
        return;
    disconnect(s->written);
    disconnect(s->closed);
    // Not deleted inside the socket's own signal: the list lets go of it afterwards.
    QTimer::singleShot(0, this, [this, s] {
        streams_.remove_if([s](const std::unique_ptr<Stream>& p) { return p.get() == s; });
    });
}

void WebServer::events(Call& c)
{
    ReplyHead(c.r(), 200, {{"Content-Type", "text/event-stream; charset=utf-8"}, {"X-Accel-Buffering", "no"}});
    auto e = std::make_unique<EventClient>();
    e->responder = std::move(c.responder);
    e->socket = c.socket;
    e->token = c.token;
    e->socket->write("retry: 3000\n\n");
    EventClient* raw = e.get();
    eventClients_.push_back(std::move(e));
    raw->closed = connect(raw->socket, &QTcpSocket::disconnected, this, [this, raw] {
        QTimer::singleShot(0, this, [this, raw] {
            eventClients_.remove_if([raw](const std::unique_ptr<EventClient>& p) { return p.get() == raw; });
        });
    });
    if (!heartbeat_) {
        heartbeat_ = new QTimer(this);
        connect(heartbeat_, &QTimer::timeout, this, [this] { broadcast(QByteArray()); });
        heartbeat_->start(15000);
    }
}

void WebServer::broadcast(const QByteArray& event)
{
    const QByteArray text = event.isEmpty() ? QByteArray(":\n\n")
                                            : "id: " + QByteArray::number(++eventId_) + "\nevent: " + event
                                                  + "\ndata: {}\n\n";
    for (auto it = eventClients_.begin(); it != eventClients_.end();) {
        EventClient& e = **it;
        // A stream of a session that ended (log-out, idle, user removed) ends too.
        if (!e.socket || !sessions_.alive(e.token)) {
            disconnect(e.closed);
            if (e.socket)
                e.socket->disconnectFromHost();
            it = eventClients_.erase(it);
            continue;
        }
        e.socket->write(text);
        ++it;
    }
}

void WebServer::callsChanged()
{
    calls_.markChanged();
    // During an upload burst the pages are told at most once a second: each of them
    // reloads its list when told.
    if (callsTold_.isValid() && callsTold_.elapsed() < 1000) {
        if (!callsPending_) {
            callsPending_ = true;
            QTimer::singleShot(1000 - int(callsTold_.elapsed()), this, [this] {
                callsPending_ = false;
                callsTold_.start();
                broadcast("calls");
            });
        }
        return;
    }
    callsTold_.start();
    broadcast("calls");
}

void WebServer::smsAdded()
{
    broadcast("sms");
}

} // namespace web
