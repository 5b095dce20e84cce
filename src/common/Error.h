#pragma once
// The program's error type: an exception carrying the message text shown to the
// operator (general error report) or written to the intake log.

#include <QString>
#include <stdexcept>

class KorvelError : public std::runtime_error {
public:
    // A failure always says something: a driver that fails without an error text (a
    // connection it already closed) must not read as success to a caller that looks
    // at the text.
    explicit KorvelError(const QString& message)
        : std::runtime_error(Said(message).toStdString()), message_(Said(message)) {}
    const QString& message() const noexcept { return message_; }

private:
    static QString Said(const QString& message)
    {
        return message.trimmed().isEmpty() ? QStringLiteral("Unknown error") : message;
    }
    QString message_;
};

// Raised by the strict decimal conversion; message: "x" is an invalid integer.
class ConversionError : public KorvelError {
public:
    using KorvelError::KorvelError;
};

// Message text of any exception, for logs and message boxes.
QString ErrorMessage(const std::exception& e);
