#pragma once
// The data connection of a control connection: passive listening or an active target,
// opening the connection for one transfer, and receiving an upload's bytes into its sink
// while the control connection is watched for ABOR.

#include "ftp/FtpServer.h"
#include "ftp/Stream.h"

#include "ftp/Asio.h"

#include <memory>
#include <string>
#include <system_error>

namespace ftp {

// Owns the sink of one upload and makes sure finish() is called exactly once; an exception
// from the owner's sink counts as an I/O error.
class SinkHolder {
public:
    explicit SinkHolder(std::unique_ptr<Sink> sink) : sink_(std::move(sink)) {}
    ~SinkHolder();
    SinkHolder(const SinkHolder&) = delete;
    SinkHolder& operator=(const SinkHolder&) = delete;

    std::error_code write(const char* data, size_t size);
    std::error_code finish(bool completed);

private:
    std::unique_ptr<Sink> sink_;
    bool finished_ = false;
};

// What a transfer needs of its control connection while the data flows.
class ControlWatch {
public:
    virtual ~ControlWatch() = default;
    virtual Stream& controlStream() = 0;
    // Takes control bytes that arrived during the transfer.
    virtual void controlReceived(const char* data, size_t size) = 0;
    // Looks at the control lines received so far: true when ABOR asks to end the
    // transfer. blocked is set when reading must pause until the transfer is over.
    virtual bool abortRequested(bool& blocked) = 0;
};

class TlsContext;

class Transfer {
public:
    enum class Mode { None, Passive, Active };
    enum class Outcome { Completed, SinkFailed, Aborted, DataFailed, ControlLost };

    Transfer(asio::io_context& context, const Options& options);

    Mode mode() const { return mode_; }
    // PASV/EPSV: listens on address, on a free port, for the next transfer.
    std::error_code listen(const asio::ip::address& address, uint16_t& port);
    // PORT/EPRT: the next transfer connects to target.
    void connectTo(const asio::ip::tcp::endpoint& target);
    // Accepts (passive; only from peerAddress) or makes (active) the data connection.
    // On failure, refusal holds the text of the 425 reply.
    bool open(const std::string& peerAddress, std::string& refusal);
    // Runs the server side of a TLS handshake on the open data connection. On failure,
    // code and refusal hold the reply: 522 when the client speaks another protocol or
    // version, else 425.
    bool secure(TlsContext& tls, const std::string& sessionContext, int& code, std::string& refusal);
    // Reads the data connection to its end into sink, in blocks of Options::blockSize.
    Outcome receive(SinkHolder& sink, ControlWatch& control, std::error_code& sinkError);
    // Forgets the mode and closes whatever is open.
    void reset();
    // Closes whatever is open but keeps the streams, so a receive running on this thread
    // (a close requested from a handler it drives) sees its operations fail and ends
    // normally instead of finding its data stream gone.
    void close();

private:
    asio::io_context& context_;
    const Options& options_;
    asio::ip::tcp::acceptor passive_;
    std::unique_ptr<Stream> data_;
    asio::ip::tcp::endpoint activeTarget_;
    Mode mode_ = Mode::None;
};

} // namespace ftp
