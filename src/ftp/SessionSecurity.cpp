// Explicit TLS on the control connection (AUTH, PBSZ, PROT, CCC) and what it protects.
#include "ftp/Session.h"

#include "ftp/Driver.h"
#include "ftp/Tls.h"

namespace ftp {

// Only prepares the switch: startTls makes respond() send the 234 in the clear and then run
// startTls(). A failed handshake ends the connection, so there is no falling back to plain
// commands.
Reply Session::cmdAuth(const std::string& arg)
{
    const std::string mechanism = proto::ParseCommand(arg).verb;
    if (mechanism.empty())
        return Reply(501, "Missing security mechanism.");
    if (mechanism != "TLS" && mechanism != "SSL" && mechanism != "TLS-C" && mechanism != "TLS-P")
        return Reply(504, "Security mechanism not understood; use AUTH TLS.");
    if (control_->secure())
        return Reply(503, "TLS is already in use.");
    if (loggedIn_)
        return Reply(503, "AUTH TLS must come before the login.");
    haveUser_ = false; // a user name sent in the clear is not taken over
    Reply reply(234, "Proceed with TLS negotiation.");
    reply.startTls = true;
    return reply;
}

bool Session::startTls()
{
    // Whatever the client sent after AUTH in the clear was never protected: it is dropped,
    // not run as commands of the secure connection.
    input_.clear();
    discarding_ = false;
    // The socket moves into the new stream with its descriptor unchanged, so controlFd_ stays
    // valid for requestClose(). It has to be moved out before the assignment to control_ destroys
    // the old stream.
    auto tls = std::make_unique<TlsStream>(std::move(control_->socket()), *server_.tls, sessionContext());
    TlsStream& stream = *tls;
    control_ = std::move(tls);
    Op op;
    op.begin();
    stream.handshake(op.handler());
    const bool inTime = Drive(*context_, op, After(opt().dataConnectTimeoutSeconds), [&] { closeControl(); });
    return inTime && !op.ec && !stopping();
}

// Sixteen bytes: the server's nonce, then the session id, each with its lowest byte first whatever
// the machine's byte order. An id of 0x1234 puts 0x34 at index 8 and 0x12 at index 9. Shifts reach
// 56 bits, so both values need 64-bit types.
std::string Session::sessionContext() const
{
    std::string context(16, '\0');
    for (int i = 0; i < 8; ++i) {
        context[static_cast<size_t>(i)] = static_cast<char>((server_.tlsNonce >> (8 * i)) & 0xFF);
        context[static_cast<size_t>(8 + i)] = static_cast<char>((info_.id >> (8 * i)) & 0xFF);
    }
    return context;
}

Reply Session::cmdPbsz(const std::string& arg)
{
    if (!control_->secure())
        return Reply(503, "PBSZ needs AUTH TLS first.");
    // Checks the form only; ten digits are enough for any 32-bit number. The value is not used, as
    // TLS frames its own records, and the answer is 0 whatever was asked.
    if (arg.empty() || arg.size() > 10 || arg.find_first_not_of("0123456789") != std::string::npos)
        return Reply(501, "PBSZ needs a buffer size.");
    return Reply(200, "PBSZ=0");
}

// Takes effect at the next upload, when store() reads protectData_. Until PROT P is sent data
// stays unprotected, and store() refuses it where TLS is required.
Reply Session::cmdProt(const std::string& arg)
{
    if (!control_->secure())
        return Reply(503, "PROT needs AUTH TLS first.");
    const std::string level = proto::ParseCommand(arg).verb;
    if (level == "P") {
        protectData_ = true;
        return Reply(200, "Protection level set to Private.");
    }
    if (level == "C") {
        protectData_ = false;
        return Reply(200, "Protection level set to Clear.");
    }
    if (level == "S" || level == "E")
        return Reply(536, "Only protection levels C and P are supported.");
    return Reply(504, "Unknown protection level.");
}

Reply Session::cmdCcc(const std::string&)
{
    return Reply(534, "CCC refused: the control connection stays encrypted.");
}

void Session::refuseInsecure(InsecureUse what)
{
    if (insecureNoted_)
        return;
    // Set before the callback, so the owner is told once per connection even if the callback
    // throws. Login and transfer refusals share the flag: after a refused USER, a refused STOR is
    // not reported.
    insecureNoted_ = true;
    server_.handler.insecureRefused(info_, what);
}

} // namespace ftp
