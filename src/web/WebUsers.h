#pragma once
// The accounts of the web page: named users, each with a role and a password verifier
// (the same PBKDF2 verifier as the FTP password), kept in a file of the program folder
// (webusers.ini, readable by its owner only). Not the seats' FTP login.
//
// File format, one user a line, UTF-8: NAME=ROLE:VERIFIER. Lines that do not parse are
// kept out of the list (and dropped by the next save). Reads pick up changes made by
// another process (the command line) when the file's time or size changed.
#include "common/Error.h"

#include <QDateTime>
#include <QString>
#include <optional>
#include <vector>

namespace web {

// The users' file could not be read or written (as against a refused name, role or
// password, which are plain KorvelErrors).
class WebUsersFileError : public KorvelError {
public:
    using KorvelError::KorvelError;
};

// What a user may do; each role may also do everything of the roles before it.
enum class Role { Listener, Supervisor, Admin };

QString RoleName(Role r);                            // "listener", "supervisor", "admin"
std::optional<Role> ParseRole(const QString& name);  // exact lower-case names only
// A user name: 1 to 32 letters, digits, '.', '_', '-' or '@' (letters of any script).
bool ValidUserName(const QString& name);
// A password: 8 to 256 characters, no line breaks.
bool ValidPassword(const QString& password);

struct WebUser {
    QString name;
    Role role = Role::Listener;
    QString verifier;
};

class WebUsers {
public:
    explicit WebUsers(QString path, int verifierIterations = 0); // 0: the FTP password's count
    const QString& path() const { return path_; }

    // The users, sorted by name (re-read when the file changed). Throws KorvelError when
    // the file exists but cannot be read.
    std::vector<WebUser> list();
    std::optional<WebUser> find(const QString& name);

    // Each throws KorvelError (in Chinese, for the operator and the page) on a bad name,
    // role or password, a user that exists (add) or does not (remove, setPassword,
    // setRole), or a file that cannot be written. Saves at once, mode 0600.
    void add(const QString& name, Role role, const QString& password);
    void remove(const QString& name);
    void setPassword(const QString& name, const QString& password);
    void setRole(const QString& name, Role role);

    // The verifier to check a login of name against: the user's own, or for an unknown
    // name a verifier of no one's password made with the same cost, so that the answer's
    // time does not tell which names exist. The check itself (CheckPassword) is thread-safe.
    QString verifierFor(const QString& name);

private:
    void reload();
    void save();
    QString path_;
    int iterations_;
    std::vector<WebUser> users_;
    QDateTime seenTime_;
    qint64 seenSize_ = -1;
    bool loaded_ = false;
    QString decoy_;
};

} // namespace web
