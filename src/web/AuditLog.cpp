/*
 * Writes audit entries as TAB-separated lines and reads the newest ones back by scanning the file
 * from its end. append cleans the text fields so that an entry stays one line of five fields, the
 * shape tail splits on. Both open the file anew and share nothing but the path.
 */
#include "web/AuditLog.h"

#include "common/Error.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace web {

namespace {
// Fields never hold a TAB or a line break, whatever a user name or address looks like.
QString Clean(QString s)
{
    s.replace(u'\t', u' ').replace(u'\r', u' ').replace(u'\n', u' ');
    return s;
}
} // namespace

void AuditLog::append(const QString& user, const QString& address, const QString& action, int64_t rID)
{
    // A folder that cannot be made is not reported here; the open below then fails and throws.
    QDir().mkpath(QFileInfo(path_).absolutePath());
    QFile f(path_);
    const QString line = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + u'\t'
                         + Clean(user) + u'\t' + Clean(address) + u'\t' + Clean(action) + u'\t'
                         + QString::number(rID) + u'\n';
    const QByteArray bytes = line.toUtf8();
    if (!f.open(QIODevice::WriteOnly | QIODevice::Append) || f.write(bytes) != bytes.size() || !f.flush())
        throw KorvelError(QStringLiteral("无法写入审计日志 %1：%2").arg(path_, f.errorString()));
}

QList<AuditEntry> AuditLog::tail(int count) const
{
    QList<AuditEntry> out;
    QFile f(path_);
    if (count <= 0 || !f.open(QIODevice::ReadOnly))
        return out;
    // Reads backwards in blocks until enough lines are in hand.
    const qint64 size = f.size();
    qint64 start = size;
    QByteArray data;
    // Needs count + 1 line breaks: for count 2, three breaks give four pieces, the first possibly
    // cut and the last empty, which leaves two whole lines.
    while (start > 0 && data.count('\n') <= count) {
        const qint64 block = std::min<qint64>(start, 64 * 1024);
        start -= block;
        f.seek(start);
        data.prepend(f.read(block));
    }
    QList<QByteArray> lines = data.split('\n');
    if (start > 0 && !lines.isEmpty())
        lines.removeFirst(); // cut in the middle
    for (auto it = lines.crbegin(); it != lines.crend() && out.size() < count; ++it) {
        const QStringList fields = QString::fromUtf8(*it).split(u'\t');
        // Skips the empty piece after the final line break.
        if (fields.size() < 5)
            continue;
        out.append({fields[0], fields[1], fields[2], fields[3], fields[4].toLongLong()});
    }
    return out;
}

} // namespace web
