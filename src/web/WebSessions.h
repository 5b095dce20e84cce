#pragma once
// Logged-in sessions of the web page: a random token in a cookie names a session; each
// session has its own random CSRF token that every change must carry, and ends after
// `idle` without a request, or at log-out. Kept in memory only: a restart logs
// everybody out. Used on the web server's thread only.
#include "web/WebUsers.h"

#include <QByteArray>
#include <QString>
#include <chrono>
#include <map>
#include <optional>

namespace web {

struct WebSession {
    QString user;
    QByteArray csrf;
    std::chrono::steady_clock::time_point lastSeen;
};

class WebSessions {
public:
    using Clock = std::chrono::steady_clock;
    explicit WebSessions(std::chrono::seconds idle) : idle_(idle) {}

    // A new session for user; returns its token (43 characters, base64url of 32 bytes).
    QByteArray open(const QString& user, Clock::time_point now = Clock::now());
    // The live session of a token, its idle time restarted; nullopt for an unknown or
    // idle-expired token (which is then forgotten).
    std::optional<WebSession> touch(const QByteArray& token, Clock::time_point now = Clock::now());
    // Whether the token names a live session, without restarting its idle time.
    bool alive(const QByteArray& token, Clock::time_point now = Clock::now()) const;
    void close(const QByteArray& token);
    // Ends every session of a user (removed, or given a new password or role).
    void closeUser(const QString& user);
    std::chrono::seconds idle() const { return idle_; }
    size_t size() const { return sessions_.size(); }

private:
    void dropExpired(Clock::time_point now);
    std::chrono::seconds idle_;
    std::map<QByteArray, WebSession> sessions_;
};

// n random bytes from the system's generator, as base64url without padding.
QByteArray RandomToken(int bytes = 32);

} // namespace web
