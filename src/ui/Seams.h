#pragma once
// Every message box, file/folder/print dialog and "today" of the windows goes through
// this seam, so widget tests replace it and run offscreen without anyone clicking, and
// a server without a display prints instead of waiting for a click.

#include "server/ConsoleReport.h" // PrintReportLine, ErrorReportText

#include <QDate>
#include <QMessageBox>
#include <QString>
#include <exception>
#include <utility>

class QPrinter;
class QWidget;

class UiSeams {
public:
    virtual ~UiSeams() = default;
    virtual QMessageBox::StandardButton MessageBox(QWidget* parent, QMessageBox::Icon icon,
                                                   const QString& title, const QString& text,
                                                   QMessageBox::StandardButtons buttons);
    // Folder picker, opening on the folder last used or the documents folder; empty
    // when cancelled.
    virtual QString ExistingDirectory(QWidget* parent);
    // Save-file picker, opening like the folder picker; it never lists the store's files.
    // Empty when cancelled. The name is used exactly as chosen; the caller asks before
    // an existing file is replaced.
    virtual QString SaveFileName(QWidget* parent);
    // Print dialog; false when cancelled.
    virtual bool PrintDialog(QPrinter& printer, QWidget* parent);
    virtual QDate Today();
};

UiSeams& Seams();
// Installs a replacement (tests); nullptr restores the real one. Not owned.
void SetSeams(UiSeams* seams);

// Without a display (offscreen platform, run as a service) message boxes are printed to
// standard output and taken as OK, file, folder and print dialogs are taken as
// cancelled; log entries are mirrored to standard output too.
bool Headless();
void SetHeadless(bool headless);
// Writes one line to standard output when headless (PrintReportLine).
void MirrorToStdout(const QString& kind, const QString& text);

// The title of every message box: the program's title, as the main window shows it.
QString AppTitle();

// A notice to the operator: the text and one OK button.
void ShowMessage(const QString& text, QWidget* parent = nullptr);

// The general error report: error icon, the application's title, the message with a
// full stop added when missing, then the OK/Cancel explanation. OK goes on; Cancel
// ends the program at once.
void ReportError(const QString& message);
void ReportError(const std::exception& e);

// Runs an event handler body; any exception goes to the general error report, so no
// exception ever crosses a Qt frame.
template <class F>
void Guarded(F&& body)
{
    try {
        std::forward<F>(body)();
    } catch (const std::exception& e) {
        ReportError(e);
    } catch (...) {
        ReportError(QStringLiteral("Unknown error"));
    }
}
