#pragma once
// The server's report on standard output when it runs without a display: one line per
// log entry, notice and error, "[log] ...", "[notice] ...", "[error] ...", so a service
// manager's journal or a terminal shows what the window would.

#include <QObject>
#include <QString>

class ServerCore;

// Writes "[kind] text" and a line break to standard output and flushes it. The text's
// own line breaks become spaces and any other control character is shown escaped, so
// no text can move a terminal's cursor or pass for a line of its own.
void PrintReportLine(const QString& kind, const QString& text);

// The text of the general error report for message: the message with a full stop added
// when missing, then the OK/Cancel explanation.
QString ErrorReportText(const QString& message);

// Prints what core signals: every log entry; the notices of the start-up sequence and
// of background conditions; a damaged store as an error report.
class ConsoleReport : public QObject {
    Q_OBJECT
public:
    explicit ConsoleReport(ServerCore& core, QObject* parent = nullptr);
};
