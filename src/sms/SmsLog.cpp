/*
 * Keeps SMS records in a tab-separated text file and turns their result codes into display text.
 * AppendSmsRecordDurably does the writing: it finds where the last whole line ends, writes there
 * and flushes; AppendSmsRecord only turns its error into an exception. One process-wide mutex
 * covers the whole append, because the write position is worked out from the file's current end.
 * ReadSmsLog and IsLoggableSmsRecord both cut records with SmsFields, so they agree on where a
 * field ends.
 */
#include "sms/SmsLog.h"
#include "common/Error.h"
#include "common/Text.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

QStringList BuildSmsResultTexts()
{
    return QStringLiteral("成功#帐号不存在#其他错误#帐号密码错#余额不足#定时发送错#签名错#内容长度错#号码是空的#"
                          "定时发送错#IP黑名单#速度太快#帐号黑名单#IP未导白#未处理#余额不足")
        .split(u'#');
}

QString SmsResultText(int32_t code, const QStringList& table)
{
    // The cases below index up to entry 15, so a shorter table is turned away before any lookup.
    if (table.size() < 16)
        return QString::number(code);
    if (code >= 0)
        return table[0];
    // Stays -1 for an unlisted code. With no case for -4, the entries from -5 to -10 lag by one:
    // -5 gives entry 4, while -4 is shown as "-4".
    int entry = -1;
    switch (code) {
    case -1: entry = 1; break;
    case -2: entry = 2; break;
    case -3: entry = 3; break;
    case -5: entry = 4; break;
    case -6: entry = 5; break;
    case -7: entry = 6; break;
    case -8: entry = 7; break;
    case -9: entry = 8; break;
    case -10: entry = 9; break;
    case -100: entry = 10; break;
    case -101: entry = 11; break;
    case -102: entry = 12; break;
    case -103: entry = 13; break;
    case -1000: entry = 14; break;
    case -1001: entry = 15; break;
    default: break;
    }
    return entry < 0 ? QString::number(code) : table[entry];
}

QStringList SmsFields(const QString& record)
{
    return SplitFields(record, u'\t');
}

bool IsLoggableSmsRecord(const QString& record)
{
    const QStringList fields = SmsFields(record);
    int32_t code = 0;
    // The count is tested first, so fields[0] exists when it is parsed.
    return fields.size() == kSmsFieldCount && TryStrToInt(fields[0], code);
}

void EnsureSmsLog(const QString& path)
{
    if (QFileInfo::exists(path))
        return;
    // NewOnly refuses a file that appeared since the check, so existing records are never
    // truncated; that case throws too.
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        throw KorvelError(QStringLiteral("Unable to create file \"%1\": %2").arg(path, f.errorString()));
}

namespace {

std::error_code LastError()
{
    // Call this straight after the failed call, before another one can change errno.
    return std::error_code(errno, std::generic_category());
}

// Where the last whole line of the log ends: size itself when the file ends with a line
// break, else just after the last line break before it (0 when there is none).
bool EndOfLastWholeLine(int fd, off_t size, off_t& end)
{
    // Reads backwards in blocks, so normally only the tail is touched. In a 10-byte file whose
    // last line feed is at offset 4, end becomes 5.
    char block[4096];
    off_t at = size;
    while (at > 0) {
        const off_t from = at > off_t(sizeof block) ? at - off_t(sizeof block) : 0;
        if (::pread(fd, block, size_t(at - from), from) != ssize_t(at - from))
            return false;
        for (off_t i = at - from - 1; i >= 0; --i) {
            if (block[i] == '\n') {
                end = from + i + 1;
                return true;
            }
        }
        at = from;
    }
    end = 0;
    return true;
}

std::mutex& AppendLock()
{
    static std::mutex lock;
    return lock;
}

} // namespace

std::error_code AppendSmsRecordDurably(const QString& path, const QString& record)
{
    const QByteArray line = record.toUtf8() + "\r\n";
    const QByteArray native = ToAnsi(path);
    // Taken before the size is read: two appends that measured the same end would overwrite each
    // other.
    std::lock_guard guard(AppendLock());
    // Opened for reading too, because the tail is inspected. O_APPEND must stay out: on Linux it
    // makes pwrite ignore its offset.
    const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0)
        return LastError();
    std::error_code ec;
    struct stat st {};
    off_t end = 0; // where the record goes, and what a failure cuts back to
    if (::fstat(fd, &st) != 0)
        ec = LastError();
    else if (!S_ISREG(st.st_mode))
        ec = std::make_error_code(std::errc::invalid_argument);
    else if (!EndOfLastWholeLine(fd, st.st_size, end))
        ec = std::make_error_code(std::errc::io_error);
    // True only when end was really determined. After a failed check end may still be 0, and
    // cutting back to that would erase the log.
    const bool known = !ec;
    if (known && end != st.st_size && ::ftruncate(fd, end) != 0)
        ec = LastError();
    const char* data = line.constData();
    size_t left = size_t(line.size());
    off_t at = end;
    while (!ec && left > 0) {
        // pwrite may take only part of the line, so the loop advances by n; an interrupted call is
        // repeated unchanged.
        const ssize_t n = ::pwrite(fd, data, left, at);
        if (n < 0) {
            if (errno != EINTR)
                ec = LastError();
            continue;
        }
        data += n;
        left -= size_t(n);
        at += n;
    }
    if (!ec && ::fdatasync(fd) != 0)
        ec = LastError();
    // Nothing of a record that failed stays behind; flushed, so the cut holds too.
    if (ec && known && ::ftruncate(fd, end) == 0)
        ::fdatasync(fd);
    ::close(fd);
    return ec;
}

void AppendSmsRecord(const QString& path, const QString& record)
{
    if (const std::error_code ec = AppendSmsRecordDurably(path, record))
        throw KorvelError(QStringLiteral("Unable to write file \"%1\": %2").arg(path, QString::fromLocal8Bit(ec.message().c_str())));
}

QList<SmsLogLine> ReadSmsLog(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw KorvelError(QStringLiteral("Unable to open file \"%1\": %2").arg(path, f.errorString()));
    // readAll does not report a failure in its result, hence the separate error check after it.
    const QByteArray data = f.readAll();
    if (f.error() != QFileDevice::NoError)
        throw KorvelError(QStringLiteral("Unable to read file \"%1\": %2").arg(path, f.errorString()));

    QList<SmsLogLine> out;
    auto take = [&out](QByteArrayView bytes) {
        QStringList fields = SmsFields(QString::fromUtf8(bytes));
        if (fields.size() < kSmsFieldCount)
            return;
        fields.resize(kSmsFieldCount);
        out.append(SmsLogLine{std::move(fields)});
    };
    qsizetype start = 0;
    // Scanning raw bytes works because UTF-8 never uses the CR or LF byte inside a multi-byte
    // character.
    for (qsizetype i = 0; i < data.size(); ++i) {
        const char c = data[i];
        if (c == '\r' || c == '\n') {
            take(QByteArrayView(data).sliced(start, i - start));
            if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n')
                ++i;
            start = i + 1;
        }
    }
    // A last line without a line break is still offered to take.
    if (start < data.size())
        take(QByteArrayView(data).sliced(start));
    return out;
}
