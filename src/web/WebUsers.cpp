/*
 * Keeps the web accounts in memory as a copy of a text file and brings the two together around
 * each operation. Lookups and changes first call reload, which reads the file again if its time or
 * size differs from what was last seen; changes then edit the list and call save, which rewrites
 * the whole file. Because save writes the list as it stands, a change made without a reload before
 * it would wipe out what another process had added. Passwords are turned into verifiers before
 * they reach the list.
 */
#include "web/WebUsers.h"

#include "common/Error.h"
#include "common/Settings.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <algorithm>

namespace web {

QString RoleName(Role r)
{
    switch (r) {
    case Role::Listener:
        return QStringLiteral("listener");
    case Role::Supervisor:
        return QStringLiteral("supervisor");
    case Role::Admin:
        return QStringLiteral("admin");
    }
    return {};
}

std::optional<Role> ParseRole(const QString& name)
{
    // Comparing against RoleName keeps reading and writing of the file on the same spellings; a
    // new role has to be added to this list as well as to the switch.
    for (Role r : {Role::Listener, Role::Supervisor, Role::Admin})
        if (name == RoleName(r))
            return r;
    return std::nullopt;
}

bool ValidUserName(const QString& name)
{
    // The size counts UTF-16 units. The characters allowed below leave out "=", ":" and line
    // breaks, which the file format uses as separators, so a valid name can be written without
    // escaping.
    if (name.isEmpty() || name.size() > 32)
        return false;
    return std::all_of(name.begin(), name.end(), [](QChar c) {
        return c.isLetterOrNumber() || c == u'.' || c == u'_' || c == u'-' || c == u'@';
    });
}

bool ValidPassword(const QString& password)
{
    // A password is typed or piped as a single line, so one with a line break could not be entered
    // that way.
    return password.size() >= 8 && password.size() <= 256 && !password.contains(u'\n') && !password.contains(u'\r');
}

// Zero or a negative count selects kVerifierIterations.
WebUsers::WebUsers(QString path, int verifierIterations)
    : path_(std::move(path)), iterations_(verifierIterations > 0 ? verifierIterations : kVerifierIterations)
{
}

void WebUsers::reload()
{
    const QFileInfo info(path_);
    // No file means no users, not an error; the first add creates it. A size of -1 matches no real
    // file, so one that appears later is read.
    if (!info.exists()) {
        users_.clear();
        loaded_ = true;
        seenSize_ = -1;
        return;
    }
    if (loaded_ && info.lastModified() == seenTime_ && info.size() == seenSize_)
        return;
    QFile f(path_);
    if (!f.open(QIODevice::ReadOnly))
        throw WebUsersFileError(QStringLiteral("无法读取网页用户文件 %1：%2").arg(path_, f.errorString()));
    // Parsed into a local list, so a failure to open or read the text leaves the users already
    // held as they were.
    std::vector<WebUser> users;
    for (const QByteArray& raw : f.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        const qsizetype eq = line.indexOf(u'=');
        // The first colon after the "=" ends the role. In "ann=admin:x:y" eq is 3 and colon is 9,
        // so the role is the 5 characters from 4, "admin", and the rest, "x:y", goes to the
        // verifier check with its own colon intact.
        const qsizetype colon = line.indexOf(u':', eq + 1);
        if (eq <= 0 || colon < 0)
            continue;
        WebUser u;
        u.name = line.left(eq);
        const auto role = ParseRole(line.mid(eq + 1, colon - eq - 1));
        u.verifier = line.mid(colon + 1);
        if (!role || !ValidUserName(u.name) || !IsPasswordVerifier(u.verifier))
            continue;
        u.role = *role;
        users.push_back(u);
    }
    std::sort(users.begin(), users.end(), [](const WebUser& a, const WebUser& b) { return a.name < b.name; });
    users_ = std::move(users);
    seenTime_ = info.lastModified();
    seenSize_ = info.size();
    loaded_ = true;
}

void WebUsers::save()
{
    QByteArray text;
    for (const WebUser& u : users_)
        text += (u.name + u'=' + RoleName(u.role) + u':' + u.verifier + u'\n').toUtf8();
    // QSaveFile writes to a temporary file and replaces the real one at commit, so a failed save
    // leaves the old file whole. The permissions are narrowed before the text is written, not
    // after.
    QSaveFile f(path_);
    // The verifiers are not for other accounts of the machine to try passwords against.
    if (!f.open(QIODevice::WriteOnly)
        || !f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) || f.write(text) != text.size()
        || !f.commit())
        throw WebUsersFileError(QStringLiteral("无法保存网页用户文件 %1：%2").arg(path_, f.errorString()));
    // Remembers the state of the file just written, so the next reload does not take this object's
    // own save for an outside change.
    const QFileInfo info(path_);
    seenTime_ = info.lastModified();
    seenSize_ = info.size();
}

std::vector<WebUser> WebUsers::list()
{
    reload();
    return users_;
}

std::optional<WebUser> WebUsers::find(const QString& name)
{
    reload();
    for (const WebUser& u : users_)
        if (u.name == name)
            return u;
    return std::nullopt;
}

void WebUsers::add(const QString& name, Role role, const QString& password)
{
    if (!ValidUserName(name))
        throw KorvelError(QStringLiteral("用户名无效：只能用1到32个字母、数字或 . _ - @"));
    if (!ValidPassword(password))
        throw KorvelError(QStringLiteral("密码无效：需要8到256个字符"));
    // find also reloads, so the new user is added to the file's current list.
    if (find(name))
        throw KorvelError(QStringLiteral("用户已存在：%1").arg(name));
    users_.push_back({name, role, MakePasswordVerifier(password, iterations_)});
    std::sort(users_.begin(), users_.end(), [](const WebUser& a, const WebUser& b) { return a.name < b.name; });
    save();
}

void WebUsers::remove(const QString& name)
{
    reload();
    const auto it = std::find_if(users_.begin(), users_.end(), [&](const WebUser& u) { return u.name == name; });
    if (it == users_.end())
        throw KorvelError(QStringLiteral("没有这个用户：%1").arg(name));
    users_.erase(it);
    save();
}

void WebUsers::setPassword(const QString& name, const QString& password)
{
    if (!ValidPassword(password))
        throw KorvelError(QStringLiteral("密码无效：需要8到256个字符"));
    reload();
    for (WebUser& u : users_)
        if (u.name == name) {
            // The name stays the same, so the list is still sorted and needs no new sort.
            u.verifier = MakePasswordVerifier(password, iterations_);
            save();
            return;
        }
    throw KorvelError(QStringLiteral("没有这个用户：%1").arg(name));
}

void WebUsers::setRole(const QString& name, Role role)
{
    reload();
    for (WebUser& u : users_)
        if (u.name == name) {
            u.role = role;
            save();
            return;
        }
    throw KorvelError(QStringLiteral("没有这个用户：%1").arg(name));
}

QString WebUsers::verifierFor(const QString& name)
{
    if (const auto user = find(name))
        return user->verifier;
    // Made at the first unknown name and then kept, because making a verifier is deliberately
    // slow. It uses iterations_ like the verifiers made by add and setPassword, so that checking
    // it costs the same.
    if (decoy_.isEmpty())
        decoy_ = MakePasswordVerifier(QStringLiteral("no one's password"), iterations_);
    return decoy_;
}

} // namespace web
