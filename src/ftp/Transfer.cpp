#include "ftp/Transfer.h"

#include "ftp/Driver.h"
#include "ftp/Protocol.h"
#include "ftp/Tls.h"

#include <memory>
#include <optional>

namespace ftp {

namespace {
// How long the answer to a peer's clean close may take to go out (a few bytes).
constexpr int kCleanCloseSeconds = 5;
} // namespace

using asio::ip::tcp;

SinkHolder::~SinkHolder()
{
    if (!finished_) {
        try {
            sink_->finish(false);
        } catch (...) {
        }
    }
}

std::error_code SinkHolder::write(const char* data, size_t size)
{
    try {
        return sink_->write(data, size);
    } catch (...) {
        return std::make_error_code(std::errc::io_error);
    }
}

std::error_code SinkHolder::finish(bool completed)
{
    finished_ = true;
    try {
        return sink_->finish(completed);
    } catch (...) {
        return std::make_error_code(std::errc::io_error);
    }
}

Transfer::Transfer(asio::io_context& context, const Options& options)
    : context_(context), options_(options), passive_(context)
{
}

void Transfer::reset()
{
    std::error_code ignored;
    passive_.close(ignored);
    if (data_)
        data_->socket().close(ignored);
    data_.reset();
    mode_ = Mode::None;
}

void Transfer::close()
{
    std::error_code ignored;
    passive_.close(ignored);
    if (data_)
        data_->socket().close(ignored);
}

std::error_code Transfer::listen(const asio::ip::address& address, uint16_t& port)
{
    reset();
    std::error_code ec;
    passive_.open(address.is_v4() ? tcp::v4() : tcp::v6(), ec);
    if (!ec)
        passive_.bind(tcp::endpoint(address, 0), ec);
    if (!ec)
        passive_.listen(1, ec);
    const tcp::endpoint bound = ec ? tcp::endpoint() : passive_.local_endpoint(ec);
    if (ec) {
        reset();
        return ec;
    }
    port = bound.port();
    mode_ = Mode::Passive;
    return {};
}

void Transfer::connectTo(const tcp::endpoint& target)
{
    reset();
    activeTarget_ = target;
    mode_ = Mode::Active;
}

bool Transfer::open(const std::string& peerAddress, std::string& refusal)
{
    std::error_code ignored;
    const auto deadline = After(options_.dataConnectTimeoutSeconds);
    tcp::socket socket(context_);
    if (mode_ == Mode::Passive) {
        Op op;
        op.begin();
        passive_.async_accept(socket, op.handler());
        const bool inTime = Drive(context_, op, deadline, [&] { passive_.close(ignored); });
        passive_.close(ignored);
        if (!inTime || op.ec) {
            refusal = "Can't open data connection.";
            return false;
        }
        std::error_code ec;
        const auto remote = socket.remote_endpoint(ec);
        if (ec || proto::CanonicalAddress(remote.address().to_string()) != peerAddress) {
            socket.close(ignored);
            refusal = "Data connection from another address refused.";
            return false;
        }
    } else {
        Op op;
        op.begin();
        socket.async_connect(activeTarget_, op.handler());
        const bool inTime = Drive(context_, op, deadline, [&] { socket.close(ignored); });
        if (!inTime || op.ec) {
            socket.close(ignored);
            refusal = "Can't open data connection.";
            return false;
        }
    }
    data_ = std::make_unique<PlainStream>(std::move(socket));
    return true;
}

bool Transfer::secure(TlsContext& tls, const std::string& sessionContext, int& code, std::string& refusal)
{
    auto stream = std::make_unique<TlsStream>(std::move(data_->socket()), tls, sessionContext);
    TlsStream& tlsStream = *stream;
    // No session tickets here: an uploading client never reads from its data connection,
    // and unread tickets make its close a reset that can cost the upload's last bytes.
    // It resumes with the tickets of the control connection.
    tlsStream.issueNoTickets();
    data_ = std::move(stream);
    Op op;
    op.begin();
    tlsStream.handshake(op.handler());
    std::error_code ignored;
    const bool inTime = Drive(context_, op, After(options_.dataConnectTimeoutSeconds),
                              [&] { tlsStream.socket().close(ignored); });
    if (inTime && !op.ec)
        return true;
    if (inTime && IsProtocolMismatch(op.ec)) {
        code = 522;
        refusal = "TLS handshake failed on the data connection: protocol not supported.";
    } else {
        code = 425;
        refusal = "TLS handshake failed on the data connection.";
    }
    tlsStream.socket().close(ignored);
    return false;
}

Transfer::Outcome Transfer::receive(SinkHolder& sink, ControlWatch& control, std::error_code& sinkError)
{
    // Not zeroed: every byte handed on was received first.
    const size_t blockSize = options_.blockSize > 0 ? options_.blockSize : 256 * 1024;
    const auto block = std::make_unique_for_overwrite<char[]>(blockSize);
    char chunk[1024];
    Op dataOp;
    Op controlOp;
    bool controlBlocked = false;
    std::optional<Outcome> outcome;
    std::error_code ignored;
    Stream& controlStream = control.controlStream();

    size_t filled = 0; // bytes of block received and not yet handed to the sink
    auto readData = [&] {
        dataOp.begin();
        data_->readSome(asio::buffer(block.get() + filled, blockSize - filled), dataOp.handler());
    };
    auto readControl = [&] {
        controlOp.begin();
        controlStream.readSome(asio::buffer(chunk), controlOp.handler());
    };
    auto flush = [&] {
        if (filled == 0)
            return true;
        sinkError = sink.write(block.get(), filled);
        filled = 0;
        return !sinkError;
    };

    if (control.abortRequested(controlBlocked)) {
        outcome = Outcome::Aborted;
    } else {
        readData();
        if (!controlBlocked)
            readControl();
    }
    auto deadline = After(options_.idleTimeoutSeconds);
    if (context_.stopped())
        context_.restart();
    while (!outcome) {
        // A reply sent meanwhile (STAT) runs the io_context too, so a completion may
        // already be waiting here.
        if (!dataOp.done && !controlOp.done) {
            if (context_.stopped())
                context_.restart();
            const size_t ran = context_.run_one_until(deadline);
            if (ran == 0 && !dataOp.done && !controlOp.done) {
                if (Clock::now() >= deadline || !dataOp.outstanding()) {
                    outcome = Outcome::DataFailed; // the data connection went silent
                    break;
                }
                continue;
            }
        }
        if (dataOp.done) {
            // Collect whole blocks before writing, so the sink sees few large writes; the
            // silence deadline restarts with every arrival, however small.
            dataOp.pending = dataOp.done = false;
            filled += dataOp.bytes;
            if (dataOp.bytes > 0)
                deadline = After(options_.idleTimeoutSeconds);
            if ((filled == blockSize || dataOp.ec) && !flush()) {
                outcome = Outcome::SinkFailed;
                break;
            }
            if (dataOp.ec == asio::error::eof) {
                // A client that gave up (it closed its control connection, say while the
                // upload waited for its 150) ends its data connection too: that end is
                // no complete upload. Its control connection's end has arrived by now.
                if (controlOp.outstanding()) {
                    if (context_.stopped())
                        context_.restart();
                    context_.poll();
                }
                if (controlOp.done && controlOp.ec) {
                    outcome = Outcome::ControlLost;
                    break;
                }
                // On a protected data connection only TLS's own close ends the data: a
                // bare TCP close may be a connection cut short (or forged) halfway.
                outcome = data_->secure() && !data_->peerClosedCleanly() ? Outcome::DataFailed : Outcome::Completed;
                break;
            }
            if (dataOp.ec) {
                outcome = Outcome::DataFailed;
                break;
            }
            readData();
        }
        if (controlOp.done) {
            controlOp.pending = controlOp.done = false;
            control.controlReceived(chunk, controlOp.bytes);
            if (controlOp.ec) {
                outcome = Outcome::ControlLost;
                break;
            }
            if (control.abortRequested(controlBlocked)) {
                outcome = Outcome::Aborted;
                break;
            }
            if (!controlBlocked)
                readControl();
        }
    }

    // A peer that ended its data cleanly (TLS) is answered in kind before the close: a
    // client that waits for that answer before it reads the reply would otherwise see
    // the upload fail. Whether the answer arrives does not change the outcome.
    if (*outcome == Outcome::Completed && data_ && data_->peerClosedCleanly()) {
        Op closeOp;
        closeOp.begin();
        data_->closeCleanly(closeOp.handler());
        Drive(context_, closeOp, After(kCleanCloseSeconds), [&] { data_->socket().close(ignored); });
    }
    // Cancel what is still outstanding and let its handlers run before the buffers go.
    if (data_)
        data_->socket().close(ignored);
    if (controlOp.outstanding())
        controlStream.socket().cancel(ignored);
    while (dataOp.outstanding() || controlOp.outstanding()) {
        if (context_.run_one() == 0)
            break;
    }
    if (controlOp.done && !controlOp.ec)
        control.controlReceived(chunk, controlOp.bytes);
    return *outcome;
}

} // namespace ftp
