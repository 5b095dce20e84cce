// Login and the end of a connection.
#include "ftp/Session.h"

#include "ftp/Driver.h"

namespace ftp {

Reply Session::cmdUser(const std::string& arg)
{
    if (arg.empty())
        return Reply(501, "Missing user name.");
    if (tlsRequired() && !control_->secure()) {
        refuseInsecure(InsecureUse::Login);
        return Reply(530, "TLS required: send AUTH TLS before logging in.");
    }
    loggedIn_ = false;
    info_.userName.clear();
    pendingUser_ = arg;
    haveUser_ = true;
    return Reply(331, "Password required.");
}

Reply Session::cmdPass(const std::string& arg)
{
    if (loggedIn_)
        return Reply(230, "Already logged in.");
    if (tlsRequired() && !control_->secure()) {
        refuseInsecure(InsecureUse::Login);
        return Reply(530, "TLS required: send AUTH TLS before logging in.");
    }
    if (!haveUser_)
        return Reply(503, "Login with USER first.");
    haveUser_ = false;
    if (stopping())
        return Reply::Hangup();
    bool accepted = false;
    {
        // An address out of failed logins gets no password check at all, and checks wait
        // for their turn: neither many connections nor many addresses can keep more than
        // a few costly checks running.
        if (server_.budget.locked(proto::LimitAddress(info_.peerAddress)))
            return Reply(421, "Too many failed logins from your address; try again later.").closing();
        const LoginTurn turn(server_.loginGate, After(opt().loginWaitSeconds));
        if (stopping())
            return Reply::Hangup();
        if (!turn) {
            std::lock_guard<std::mutex> lock(server_.mutex);
            server_.warnOnce(server_.queueWarned, {Warning::LoginsQueued, info_.peerAddress, opt().loginWaitSeconds, {}});
            return Reply(421, "Too many logins in progress; try again later.").closing();
        }
        {
            std::lock_guard<std::mutex> lock(server_.mutex);
            server_.clearWarning(server_.queueWarned);
        }
        if (server_.budget.locked(proto::LimitAddress(info_.peerAddress))) // locked while this login waited
            return Reply(421, "Too many failed logins from your address; try again later.").closing();
        accepted = server_.handler.login(info_, pendingUser_, arg);
    }
    if (accepted) {
        loggedIn_ = true;
        info_.userName = pendingUser_;
        return Reply(230, "User logged in, proceed.");
    }
    if (server_.budget.recordFailure(proto::LimitAddress(info_.peerAddress)))
        server_.warn({Warning::AddressLocked, proto::LimitAddress(info_.peerAddress), opt().addressLockoutSeconds, {}});
    ++failures_;
    // Each failure of this connection waits longer before the answer, so guessing is slow.
    Op op;
    op.begin();
    timer_.expires_after(std::chrono::milliseconds(static_cast<int64_t>(opt().loginFailureDelayMs) * failures_));
    timer_.async_wait(op.handler());
    Drive(*context_, op, Clock::time_point::max(), [] {});
    if (stopping() || op.ec)
        return Reply::Hangup();
    Reply refused(530, "Login incorrect.");
    refused.close = failures_ >= opt().maxLoginFailures;
    return refused;
}

Reply Session::cmdQuit(const std::string&)
{
    return Reply(221, "Goodbye.").closing();
}

} // namespace ftp
