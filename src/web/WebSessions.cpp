/*
 * Keeps sessions in a map from token to user, CSRF token and last use. open adds one, touch looks
 * it up and restarts its idle time, and expired ones are removed when touched or when the next
 * session opens.
 */
#include "web/WebSessions.h"

#include <QRandomGenerator>
#include <vector>

namespace web {

QByteArray RandomToken(int bytes)
{
    // Rounds up to whole 4-byte words: 32 bytes take 8 words, 5 bytes take 2, and the surplus is
    // not used.
    std::vector<quint32> words(size_t(bytes + 3) / 4);
    QRandomGenerator::system()->fillRange(words.data(), qsizetype(words.size()));
    return QByteArray(reinterpret_cast<const char*>(words.data()), bytes)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray WebSessions::open(const QString& user, Clock::time_point now)
{
    // Clears out sessions that nobody came back to, which touch would not find.
    dropExpired(now);
    QByteArray token = RandomToken();
    sessions_[token] = WebSession{user, RandomToken(), now};
    return token;
}

std::optional<WebSession> WebSessions::touch(const QByteArray& token, Clock::time_point now)
{
    const auto it = sessions_.find(token);
    if (it == sessions_.end())
        return std::nullopt;
    // Exactly idle_ still counts as live; alive and dropExpired use the same limit.
    if (now - it->second.lastSeen > idle_) {
        sessions_.erase(it);
        return std::nullopt;
    }
    it->second.lastSeen = now;
    // A copy, so the caller's session outlives a later erase.
    return it->second;
}

bool WebSessions::alive(const QByteArray& token, Clock::time_point now) const
{
    const auto it = sessions_.find(token);
    return it != sessions_.end() && now - it->second.lastSeen <= idle_;
}

void WebSessions::close(const QByteArray& token)
{
    sessions_.erase(token);
}

void WebSessions::closeUser(const QString& user)
{
    std::erase_if(sessions_, [&](const auto& kv) { return kv.second.user == user; });
}

void WebSessions::dropExpired(Clock::time_point now)
{
    std::erase_if(sessions_, [&](const auto& kv) { return now - kv.second.lastSeen > idle_; });
}

} // namespace web
