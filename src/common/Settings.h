#pragma once
// The settings record, its file config.ini, and the FTP password verifier.

#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>

struct TGeneralSettings {
    QString UserName;       // FTP user name, compared exactly
    QString password;       // verifier of the FTP password (or a plain value from an older file)
    QString RecordsPath;    // recordings folder; the day folder name is appended directly
    // The optional MinFreeSpace line of config.ini (free space below which recording
    // uploads are refused); empty: the default.
    QString MinFreeSpace;
    bool ExportRemark = false;
    int32_t ServerPort = 0;
    // Optional lines of the FTP server's TLS, read when present and kept by every save.
    QString TlsCertificate; // PEM files; a relative path is taken against the program folder
    QString TlsKey;
    bool RequireTls = false;

    bool operator==(const TGeneralSettings&) const = default;
};

// The program-wide settings record. Written on the UI thread, read by connection
// threads: every publication replaces the record as a whole, so a reader sees either
// the old or the new record, never a mixture.
class GeneralSettingsHolder {
public:
    std::shared_ptr<const TGeneralSettings> get() const;
    void set(TGeneralSettings s);

private:
    mutable std::shared_ptr<const TGeneralSettings> current_ = std::make_shared<TGeneralSettings>();
};
GeneralSettingsHolder& GeneralSettings();

// ---- config.ini -------------------------------------------------------------

// Reads the file as lines (CR LF, LF and CR end a line). Throws KorvelError naming the
// file when it cannot be opened.
QStringList ReadConfigLines(const QString& path);
// Value after the first "=" of the first line whose text before its first "=" equals
// key, letters compared without regard to case; nothing trimmed; missing key -> "".
QString ConfigValue(const QStringList& lines, const QString& key);
// The five lines of a save, in the file's order, without line ends.
QStringList ComposeConfigLines(const QString& userName, const QString& passwordVerifier,
                               const QString& port, const QString& recordsPathUtf8,
                               bool exportRemark);
// The lines a save writes: the written lines, then every other line of the existing file
// in its order (optional settings the save does not write, comments); an existing line
// for a key the save writes, and an empty line, are dropped.
QStringList KeepOtherConfigLines(const QStringList& written, const QStringList& existing);
// Replaces the file with the lines, each ended by CR LF. Throws KorvelError on failure.
void WriteConfigLines(const QString& path, const QStringList& lines);
// True exactly when the value, lower-cased, is "true".
bool ConfigBool(const QString& value);
// The text of a settings error: names config.ini, the key and the value, then the
// problem, e.g. config.ini: ServerPort="70000": not a port number (1-65535).
QString SettingsErrorText(const QString& key, const QString& value, const QString& problem);
// The TCP port of a ServerPort value: an integer from 1 to 65535. Throws KorvelError
// with SettingsErrorText otherwise (for a value that is no integer, the problem is the
// strict conversion's own message).
int32_t ConfigPort(const QString& value);

// ---- password verifier ------------------------------------------------------

// Marker that starts every verifier; a stored value without it is a plain password.
inline constexpr char kVerifierMarker[] = "$pbkdf2-sha256$";
inline constexpr int kVerifierIterations = 600000;

// A new verifier of password: PBKDF2-HMAC-SHA256 with a 16-byte random salt,
// written "$pbkdf2-sha256$<iterations>$<salt base64>$<key base64>".
QString MakePasswordVerifier(const QString& password, int iterations = kVerifierIterations);
bool IsPasswordVerifier(const QString& stored);
// What is wrong with a stored password value that starts like a verifier but does not
// parse (a damaged line); empty for a verifier and for a plain older value.
QString PasswordValueProblem(const QString& stored);
// Throws KorvelError with SettingsErrorText for the password key when the value is a
// damaged verifier.
void CheckPasswordValue(const QString& stored);
// The RecordsPath value; throws KorvelError with SettingsErrorText when it is empty
// (uploads would otherwise land in the program folder beside its own files).
QString ConfigRecordsPath(const QString& value);
// Checks offered against stored (verifier: derived key compared in constant time;
// plain older value: exact comparison; a damaged verifier: never matches).
bool CheckPassword(const QString& stored, const QString& offered);
// CheckPassword against the program-wide settings record.
bool CheckFtpPassword(const QString& offered);
// Constant-time comparison of two byte strings.
bool ConstantTimeEquals(const QByteArray& a, const QByteArray& b);
