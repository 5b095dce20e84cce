/*
 * Prints the server core's signals to standard output, one flushed line each. The ConsoleReport
 * constructor connects the signals to PrintReportLine and keeps no state of its own. A damaged
 * store first passes through ErrorReportText, whose carriage returns PrintReportLine then flattens
 * to spaces.
 */
#include "server/ConsoleReport.h"

#include "common/Text.h"
#include "server/ServerCore.h"

#include <cstdio>

void PrintReportLine(const QString& kind, const QString& text)
{
    QString flat = text;
    // The pair goes first; replaced singly, "a\r\nb" would get two spaces. Flattening must precede
    // EscapeControls, which would otherwise meet the line breaks as control characters.
    flat.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    flat.replace(u'\r', u' ');
    flat.replace(u'\n', u' ');
    const QByteArray line = ("[" + kind + "] " + EscapeControls(flat)).toUtf8() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

QString ErrorReportText(const QString& message)
{
    QString text = message;
    if (!text.endsWith(u'.'))
        text += u'.';
    return text + QStringLiteral("\r\rPress OK to ignore and risk data corruption.\rPress Cancel to kill the program.");
}

ConsoleReport::ConsoleReport(ServerCore& core, QObject* parent) : QObject(parent)
{
    connect(&core, &ServerCore::logEntry, this,
            [](const QString& entry) { PrintReportLine(QStringLiteral("log"), entry.trimmed()); });
    connect(&core, &ServerCore::notice, this, [](const QString& text) { PrintReportLine(QStringLiteral("notice"), text); });
    connect(&core, &ServerCore::conditionRaised, this, [](ServerCore::Condition what, const QString& message, int) {
        if (what == ServerCore::Condition::StoreDamaged)
            PrintReportLine(QStringLiteral("error"), ErrorReportText(message));
        else
            PrintReportLine(QStringLiteral("notice"), message);
    });
}
