/*
 * Publishes the program-wide settings as an immutable record, reads and writes config.ini as lines
 * of text, and makes and checks the stored FTP password. A save composes its lines, merges in what
 * else the existing file holds and replaces the file; reading looks values up in the lines and
 * converts them, reporting a bad one through SettingsErrorText. A login takes the current record,
 * parses its verifier, asks a small cache of earlier successes and derives the key only on a miss.
 * The current record and the cache are shared between threads, each under its own mutex.
 */
#include "common/Settings.h"
#include "common/Error.h"
#include "common/Text.h"

#include <QCryptographicHash>
#include <QFile>
#include <QMessageAuthenticationCode>
#include <QPasswordDigestor>
#include <QRandomGenerator>
#include <QSaveFile>
#include <mutex>

namespace {
// Guards only the pointer to the record. The record itself is const once published, so it needs no
// lock.
std::mutex g_settingsMutex;
}

std::shared_ptr<const TGeneralSettings> GeneralSettingsHolder::get() const
{
    // Only the pointer is copied under the lock. The reader's copy then keeps its record alive,
    // even after set() has published another.
    std::lock_guard lock(g_settingsMutex);
    return current_;
}

void GeneralSettingsHolder::set(TGeneralSettings s)
{
    // Built before the lock is taken, so readers do not wait for the allocation.
    auto next = std::make_shared<const TGeneralSettings>(std::move(s));
    std::lock_guard lock(g_settingsMutex);
    current_ = std::move(next);
}

GeneralSettingsHolder& GeneralSettings()
{
    static GeneralSettingsHolder holder;
    return holder;
}

QStringList ReadConfigLines(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw KorvelError(QStringLiteral("Unable to open file \"%1\": %2").arg(path, f.errorString()));
    const QString text = QString::fromUtf8(f.readAll());
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u'\r' || c == u'\n') {
            lines.append(text.mid(start, i - start));
            // CR LF counts as one line end: without the skip, "a\r\nb" would give an empty line
            // between "a" and "b".
            if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n')
                ++i;
            start = i + 1;
        }
    }
    // Text after the last line end is a line of its own; a file that ends in a line end gets no
    // empty line after it.
    if (start < text.size())
        lines.append(text.mid(start));
    return lines;
}

QString ConfigValue(const QStringList& lines, const QString& key)
{
    for (const QString& line : lines) {
        const qsizetype eq = line.indexOf(u'=');
        // Passes over lines without "=" (-1) and lines with nothing before it (0). Since only the
        // first "=" splits, base64 padding at the end of a verifier stays in the value.
        if (eq <= 0)
            continue;
        if (QStringView(line).left(eq).compare(key, Qt::CaseInsensitive) == 0)
            return line.mid(eq + 1);
    }
    // A caller comparing text sees no difference between a missing key and a key with nothing
    // after its "=".
    return {};
}

QStringList ComposeConfigLines(const QString& userName, const QString& passwordVerifier,
                               const QString& port, const QString& recordsPathUtf8, bool exportRemark)
{
    return {QStringLiteral("UserName=") + userName,
            QStringLiteral("password=") + passwordVerifier,
            QStringLiteral("ServerPort=") + port,
            QStringLiteral("RecordsPath=") + recordsPathUtf8,
            QStringLiteral("ExportRemark=") + (exportRemark ? QStringLiteral("True") : QStringLiteral("False"))};
}

QStringList KeepOtherConfigLines(const QStringList& written, const QStringList& existing)
{
    // Lower-cased to match keys as ConfigValue does: an existing "serverport=21" gives way to the
    // written ServerPort line.
    auto keyOf = [](const QString& line) { return line.section(u'=', 0, 0).toLower(); };
    QStringList writtenKeys;
    for (const QString& line : written)
        writtenKeys << keyOf(line);
    QStringList lines = written;
    for (const QString& line : existing) {
        // The test for "=" matters because section() returns the whole line when there is none: a
        // bare line "password" would otherwise be taken for that key and dropped.
        if (line.isEmpty() || (line.contains(u'=') && writtenKeys.contains(keyOf(line))))
            continue;
        lines << line;
    }
    return lines;
}

void WriteConfigLines(const QString& path, const QStringList& lines)
{
    QByteArray data;
    for (const QString& l : lines)
        data += l.toUtf8() + "\r\n";
    // Written to a temporary file and renamed over the old one, so a failed write
    // never leaves a half file behind.
    QSaveFile f(path);
    // The steps stop at the first failure, so commit(), which does the rename, is reached only
    // after every byte was accepted.
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size() || !f.commit())
        throw KorvelError(QStringLiteral("Unable to write file \"%1\": %2").arg(path, f.errorString()));
}

bool ConfigBool(const QString& value)
{
    return value.toLower() == QStringLiteral("true");
}

QString SettingsErrorText(const QString& key, const QString& value, const QString& problem)
{
    // This form of arg() fills all three places in one pass, so a "%3" inside the value stays as
    // it is.
    return QStringLiteral("config.ini: %1=\"%2\": %3").arg(key, EscapeControls(value), problem);
}

int32_t ConfigPort(const QString& value)
{
    const QString key = QStringLiteral("ServerPort");
    int32_t port = 0;
    // Text such as "21x" fails here, and so does a number beyond 32 bits; "70000" and "-1" convert
    // and are refused by the range test below.
    if (!TryStrToInt(value, port))
        throw KorvelError(SettingsErrorText(key, value, InvalidIntegerMessage(EscapeControls(value))));
    if (port < 1 || port > 65535)
        throw KorvelError(SettingsErrorText(key, value, QStringLiteral("not a port number (1-65535)")));
    return port;
}

// ---- password verifier ------------------------------------------------------

bool ConstantTimeEquals(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size())
        return false;
    // Collects the differing bits of every pair and stays 0 only when all bytes match. There is no
    // early exit, so the time does not show where the first difference is.
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

namespace {
QByteArray DeriveKey(const QString& password, const QByteArray& salt, int iterations)
{
    // Making and checking a verifier both come through here. Changing the hash, the text encoding
    // or the 32-byte length would make the stored verifiers stop matching.
    return QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, password.toUtf8(), salt,
                                              iterations, 32);
}

// Meaningful only after ParseVerifier returned true: a failed parse may already have set
// iterations.
struct ParsedVerifier {
    int iterations = 0;
    QByteArray salt;
    QByteArray key;
};

// Parses a verifier. False for a plain value (no marker), and for a value that starts
// like a verifier but is damaged: then problem says what is wrong with it.
bool ParseVerifier(const QString& stored, ParsedVerifier& out, QString* problem = nullptr)
{
    // Leaves problem untouched, which is how PasswordValueProblem tells a plain value from a
    // damaged verifier.
    if (!stored.startsWith(QLatin1String(kVerifierMarker)))
        return false;
    const auto fail = [&](const char* what) {
        if (problem)
            *problem = QString::fromLatin1(what);
        return false;
    };
    // The marker itself ends in "$" and sizeof counts its terminating null, hence the -1: what
    // remains is exactly iterations, salt and key.
    const QStringList parts = stored.mid(qsizetype(sizeof(kVerifierMarker) - 1)).split(u'$');
    if (parts.size() != 3)
        return fail("a damaged password verifier: it needs iterations, salt and key separated by \"$\"");
    bool ok = false;
    out.iterations = parts[0].toInt(&ok);
    // The upper bound also limits how much work a single login can cause.
    if (!ok || out.iterations < 1 || out.iterations > 100000000)
        return fail("a damaged password verifier: the iteration count is not a number from 1 to 100000000");
    auto salt = QByteArray::fromBase64Encoding(parts[1].toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!salt || salt.decoded.size() < 16)
        return fail("a damaged password verifier: the salt is not base64 of at least 16 bytes");
    auto key = QByteArray::fromBase64Encoding(parts[2].toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // DeriveKey yields 32 bytes, so a key of another length could never match.
    if (!key || key.decoded.size() != 32)
        return fail("a damaged password verifier: the key is not base64 of 32 bytes");
    out.salt = salt.decoded;
    out.key = key.decoded;
    return true;
}

// Successful checks are remembered as a keyed hash of (verifier, password) under a
// per-process random key, so that seats logging in for every upload pay the slow
// key derivation once, not on every login. Failed checks are never remembered.
class CheckCache {
public:
    QByteArray tag(const QString& stored, const QString& offered) const
    {
        QMessageAuthenticationCode mac(QCryptographicHash::Sha256, key_);
        // With the verifier in the hash, a new password makes the earlier entries useless without
        // clearing the cache.
        mac.addData(stored.toUtf8());
        // The null byte marks where the verifier ends, so "ab" with "c" and "a" with "bc" give
        // different tags.
        mac.addData("\0", 1);
        mac.addData(offered.toUtf8());
        return mac.result();
    }
    bool contains(const QByteArray& t)
    {
        std::lock_guard lock(m_);
        bool found = false;
        // Goes through all entries even after a match, so the time does not depend on which one
        // matched.
        for (const auto& e : entries_)
            found |= ConstantTimeEquals(e, t);
        return found;
    }
    void add(const QByteArray& t)
    {
        std::lock_guard lock(m_);
        // Keeps at most eight tags; the one added first goes first, however recently it was used.
        if (entries_.size() >= 8)
            entries_.removeFirst();
        entries_.append(t);
    }

private:
    QByteArray key_ = [] {
        QByteArray k(32, Qt::Uninitialized);
        // Eight 32-bit words fill all 32 bytes, which were left uninitialized above.
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(k.data()), 8);
        return k;
    }();
    std::mutex m_;
    QList<QByteArray> entries_;
};

CheckCache& Cache()
{
    static CheckCache c;
    return c;
}
}

QString MakePasswordVerifier(const QString& password, int iterations)
{
    QByteArray salt(16, Qt::Uninitialized);
    // Four 32-bit words fill the 16 bytes. The salt is new on each call, so the same password
    // gives a different verifier every time.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(salt.data()), 4);
    const QByteArray key = DeriveKey(password, salt, iterations);
    // The iteration count travels with the verifier, so older ones still check after
    // kVerifierIterations changes.
    return QLatin1String(kVerifierMarker) + QString::number(iterations) + u'$'
           + QString::fromLatin1(salt.toBase64()) + u'$' + QString::fromLatin1(key.toBase64());
}

bool IsPasswordVerifier(const QString& stored)
{
    ParsedVerifier v;
    return ParseVerifier(stored, v);
}

QString PasswordValueProblem(const QString& stored)
{
    ParsedVerifier v;
    QString problem;
    // The result is not needed: problem is filled only for a damaged verifier.
    ParseVerifier(stored, v, &problem);
    return problem;
}

void CheckPasswordValue(const QString& stored)
{
    if (const QString problem = PasswordValueProblem(stored); !problem.isEmpty())
        throw KorvelError(SettingsErrorText(QStringLiteral("password"), stored, problem));
}

QString ConfigRecordsPath(const QString& value)
{
    // Only emptiness is tested here, not whether the folder exists.
    if (value.isEmpty())
        throw KorvelError(SettingsErrorText(QStringLiteral("RecordsPath"), value,
                                            QStringLiteral("no recordings folder is set")));
    return value;
}

bool CheckPassword(const QString& stored, const QString& offered)
{
    ParsedVerifier v;
    if (!ParseVerifier(stored, v)) {
        // A value that starts like a verifier but is damaged matches nothing: it is
        // never taken for a plain password (its own text would then log in).
        if (stored.startsWith(QLatin1String(kVerifierMarker)))
            return false;
        // Exact comparison of the UTF-16 texts: going through UTF-8 would make every
        // unpaired surrogate equal to "?".
        auto raw = [](const QString& s) {
            return QByteArray(reinterpret_cast<const char*>(s.utf16()), s.size() * qsizetype(sizeof(char16_t)));
        };
        return ConstantTimeEquals(raw(stored), raw(offered));
    }
    const QByteArray tag = Cache().tag(stored, offered);
    if (Cache().contains(tag))
        return true;
    // No lock is held during the slow derivation, so logins on several threads do not wait for
    // each other.
    const bool ok = ConstantTimeEquals(DeriveKey(offered, v.salt, v.iterations), v.key);
    if (ok)
        Cache().add(tag);
    return ok;
}

bool CheckFtpPassword(const QString& offered)
{
    // The temporary shared pointer lives until the call returns, so the password stays valid even
    // if set() replaces the record meanwhile.
    return CheckPassword(GeneralSettings().get()->password, offered);
}
