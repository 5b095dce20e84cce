// Data connections and uploads: PASV/EPSV/PORT/EPRT announce the data connection of the
// next transfer, STOR/APPE receive an upload into the owner's sink.
#include "ftp/Session.h"

#include "ftp/Tls.h"

#include <cerrno>

namespace ftp {

using asio::ip::tcp;

namespace {

// Raw values are compared because std::errc has no name for EDQUOT. The category is checked first:
// the same number in another category, such as a TLS one, means something else.
bool IsQuotaError(const std::error_code& ec)
{
    const bool errnoValue = ec.category() == std::generic_category() || ec.category() == std::system_category();
    return errnoValue && (ec.value() == EDQUOT || ec.value() == EFBIG);
}

// The first digit tells the client whether to retry: 4xx for conditions that may pass, 552 for a
// limit that will refuse the same file again.
Reply WriteFailureReply(const std::error_code& ec)
{
    if (ec == std::errc::no_space_on_device)
        return Reply(452, "Insufficient storage space; transfer failed.");
    if (IsQuotaError(ec))
        return Reply(552, "Exceeded storage allocation; transfer failed.");
    return Reply(451, "Local error in processing; transfer failed.");
}

// A client's text as it may appear inside a reply: control characters (a CR could start
// a forged reply line) become '?'.
std::string Printable(std::string text)
{
    // The cast keeps UTF-8 intact: where char is signed, a byte such as 0xC3 is negative and would
    // otherwise count as below 0x20.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return text;
}

} // namespace

// Listens on the local address the client reached for the control connection, which is known to be
// reachable for it. Any earlier PASV or PORT setting is dropped first, so the last such command
// decides.
Reply Session::openPassive(bool extended)
{
    transfer_.reset();
    std::error_code ec;
    const tcp::endpoint local = control_->socket().local_endpoint(ec);
    if (ec)
        return Reply::Hangup();
    uint16_t port = 0;
    // listen() reports failure through its result and fills in the chosen port. The 229 reply
    // carries only that port, whereas 227 must spell out the address too.
    if (transfer_.listen(local.address(), port))
        return Reply(425, "Cannot open passive connection.");
    if (extended)
        return Reply(229, "Entering Extended Passive Mode (|||" + std::to_string(port) + "|)");
    return Reply(227, proto::PasvReply(proto::CanonicalAddress(local.address().to_string()), port));
}

Reply Session::cmdPasv(const std::string&)
{
    if (epsvAll_)
        return Reply(503, "PASV not allowed after EPSV ALL.");
    std::error_code ec;
    const auto local = control_->socket().local_endpoint(ec);
    if (ec)
        return Reply::Hangup();
    const auto addr = local.address();
    if (addr.is_v6() && !addr.to_v6().is_v4_mapped())
        return Reply(522, "PASV cannot describe an IPv6 address; use EPSV.");
    return openPassive(false);
}

Reply Session::cmdEpsv(const std::string& arg)
{
    const std::string a = proto::ParseCommand(arg).verb;
    if (a == "ALL") {
        // Opens no listener. The flag is not cleared again in this session, and from here on PASV,
        // PORT and EPRT get 503.
        epsvAll_ = true;
        return Reply(200, "EPSV ALL ok.");
    }
    if (!a.empty()) {
        std::error_code ec;
        const auto local = control_->socket().local_endpoint(ec);
        const bool v4 = !ec && (local.address().is_v4() || local.address().to_v6().is_v4_mapped());
        // An explicit protocol must match the control connection: over IPv4 "EPSV 1" goes on and
        // "EPSV 2" gets 522 suggesting 1. Over IPv6 it is the reverse, and a value such as "3" is
        // refused on both.
        if ((a == "1" && !v4) || (a == "2" && v4) || (a != "1" && a != "2"))
            return Reply(522, v4 ? "Network protocol not supported, use (1)" : "Network protocol not supported, use (2)");
    }
    return openPassive(true);
}

// Common end of PORT and EPRT. Both must already have turned the client's text into a HostPort.
Reply Session::setActive(const proto::HostPort& target)
{
    // Keeps the server from being pointed at a third host or a system service. The addresses are
    // compared as text, so both must use the same spelling. A refusal here comes before the reset
    // and leaves an earlier data setting in place.
    if (target.address != info_.peerAddress || target.port < 1024)
        return Reply(500, "Illegal PORT command: only your own address and a port of 1024 or above.");
    transfer_.reset();
    std::error_code ec;
    const auto address = asio::ip::make_address(target.address, ec);
    if (ec)
        return Reply(501, "Bad address.");
    transfer_.connectTo(tcp::endpoint(address, target.port));
    return Reply(200, verb_ + " command successful.");
}

Reply Session::cmdPort(const std::string& arg)
{
    if (epsvAll_)
        return Reply(503, "PORT not allowed after EPSV ALL.");
    const auto target = proto::ParsePort(arg);
    if (!target)
        return Reply(501, "Syntax error in PORT arguments.");
    return setActive(*target);
}

Reply Session::cmdEprt(const std::string& arg)
{
    if (epsvAll_)
        return Reply(503, "EPRT not allowed after EPSV ALL.");
    proto::HostPort target;
    switch (proto::ParseEprt(arg, target)) {
    case proto::EprtStatus::Syntax:
        return Reply(501, "Syntax error in EPRT arguments.");
    case proto::EprtStatus::Protocol:
        return Reply(522, "Network protocol not supported, use (1,2)");
    case proto::EprtStatus::Ok:
        break;
    }
    return setActive(target);
}

Reply Session::cmdRest(const std::string& arg)
{
    // Only the digits are inspected and nothing is converted, so no value can overflow. Twenty
    // digits is the length of the largest 64-bit number. "0" and "000" are accepted, "5" gets 504
    // and "5k" gets 501.
    const bool numeric = !arg.empty() && arg.size() <= 20
                      && arg.find_first_not_of("0123456789") == std::string::npos;
    if (!numeric)
        return Reply(501, "REST needs a byte offset.");
    if (arg.find_first_not_of('0') == std::string::npos)
        return Reply(350, "Restarting at 0.");
    return Reply(504, "Restarting at an offset is not supported: every upload replaces the whole file.");
}

// Handles ABOR outside a transfer, where it drops a prepared data connection. During a transfer
// abortRequested() consumes the ABOR and store() answers it.
Reply Session::cmdAbor(const std::string&)
{
    transfer_.reset();
    return Reply(226, "ABOR command successful.");
}

// Receives one upload in a fixed order: check the request, ask the owner for a sink, open the data
// connection, send 150, secure the data if asked, receive, then finish the sink. Once the data
// connection has been tried, each exit resets transfer_, so every upload needs a fresh PASV or
// PORT.
Reply Session::store(const std::string& arg, bool append)
{
    if (arg.empty())
        return Reply(501, "Missing file name.");
    if (tlsRequired() && !protectData_) {
        transfer_.reset();
        refuseInsecure(InsecureUse::Transfer);
        return Reply(521, "TLS required: send PROT P before a transfer.");
    }
    if (transfer_.mode() == Transfer::Mode::None)
        return Reply(425, "Use PORT, EPRT, PASV or EPSV first.");
    std::string path = proto::ResolvePath(cwd_, arg);
    // An argument naming a folder ("sub/", ".", "..") is reported with a trailing "/",
    // so its last component is empty and the owner sees that no file was named.
    const size_t slash = arg.find_last_of('/');
    // For "up/x.txt" the slash is at 2 and last is "x.txt", so the path stays as resolved. For
    // ".." there is no slash and the whole argument is the last component.
    const std::string_view last = std::string_view(arg).substr(slash == std::string::npos ? 0 : slash + 1);
    if ((last.empty() || last == "." || last == "..") && path.back() != '/')
        path.push_back('/');
    if (stopping())
        return Reply::Hangup();
    Refusal refusal;
    // The owner's callback decides by returning a sink, or null with a refusal. It may take a
    // while, which is why stopping() is asked again afterwards.
    std::unique_ptr<Sink> created = server_.handler.store(info_, path, append, refusal);
    if (!created) {
        transfer_.reset();
        // An owner's code outside 400 to 599 becomes 550: a 0 or a 226 would otherwise be
        // malformed or read as success.
        const int code = refusal.code >= 400 && refusal.code <= 599 ? refusal.code : 550;
        return Reply(code, Printable(refusal.text.empty() ? "Cannot store " + path + "." : refusal.text));
    }
    SinkHolder sink(std::move(created));
    if (stopping())
        return Reply::Hangup(); // the holder finishes the sink as not completed

    std::string dataRefusal;
    if (!transfer_.open(info_.peerAddress, dataRefusal)) {
        sink.finish(false);
        transfer_.reset();
        // A stopping server closes the sockets itself, so a failure now says nothing about the
        // client's data connection and gets no 425.
        if (stopping())
            return Reply::Hangup();
        return Reply(425, dataRefusal);
    }
    // The preliminary reply goes out before the data flows; the final one is returned.
    if (!respond(Reply(150, "Ok to send data."))) {
        transfer_.reset();
        return Reply::Hangup();
    }
    if (protectData_) {
        int code = 0;
        // The handshake follows the 150 reply. sessionContext() yields the same bytes as for the
        // control stream, which ties the two TLS sessions together.
        if (!transfer_.secure(*server_.tls, sessionContext(), code, dataRefusal)) {
            sink.finish(false);
            transfer_.reset();
            if (stopping())
                return Reply::Hangup();
            return Reply(code, dataRefusal);
        }
    }
    std::error_code sinkError;
    // Passing *this as the ControlWatch lets control lines be noticed while data flows; what is
    // not handled there stays in input_ for readLine().
    const Transfer::Outcome outcome = transfer_.receive(sink, *this, sinkError);
    // The data connection is released before the sink is finished, which may take time, and before
    // the final reply.
    transfer_.reset();

    switch (outcome) {
    case Transfer::Outcome::Completed: {
        // Every byte arrived: keep it even when the server is stopping meanwhile.
        const std::error_code ec = sink.finish(true);
        if (ec)
            return WriteFailureReply(ec);
        return Reply(226, "Transfer complete.");
    }
    case Transfer::Outcome::SinkFailed:
        sink.finish(false);
        return WriteFailureReply(sinkError);
    case Transfer::Outcome::Aborted:
        sink.finish(false);
        // Two commands are waiting for an answer: 426 ends the STOR or APPE, 226 answers the ABOR.
        return Reply(426, "Transfer aborted.").then(226, "ABOR command successful.");
    case Transfer::Outcome::DataFailed:
        sink.finish(false);
        if (stopping())
            return Reply::Hangup();
        return Reply(426, "Data connection failed; transfer aborted.");
    case Transfer::Outcome::ControlLost:
        sink.finish(false);
        return Reply::Hangup();
    }
    return Reply::Hangup();
}

} // namespace ftp
