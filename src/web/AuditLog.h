#pragma once
// The audit trail of the web page: who heard, downloaded, noted or deleted which call.
// One UTF-8 line per action appended to logs/audit.log of the program folder:
// time (yyyy-MM-dd HH:mm:ss), user, address, action, rID, TAB-separated. The file only
// grows; every line is written and flushed before the action is answered.
#include <QString>
#include <QStringList>
#include <cstdint>

namespace web {

struct AuditEntry {
    QString time, user, address, action;
    int64_t rID = 0;
};

class AuditLog {
public:
    explicit AuditLog(QString path) : path_(std::move(path)) {}
    const QString& path() const { return path_; }
    // Appends one line (the folder is created when missing). Throws KorvelError when the
    // line cannot be written: an action that cannot be recorded is not done.
    void append(const QString& user, const QString& address, const QString& action, int64_t rID);
    // The last `count` entries, newest first. A missing file gives none.
    QList<AuditEntry> tail(int count) const;

private:
    QString path_;
};

} // namespace web
