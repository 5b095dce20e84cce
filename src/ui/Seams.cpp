/*
 * Sends notices and error reports through one replaceable object, which Seams() hands out. The
 * built-in object asks Headless() before it opens a dialog; when that is set, a message is printed
 * and answered at once, and the pickers and the print dialog return as cancelled. Message texts
 * get their line breaks converted only on the way to a real box.
 */
#include "ui/Seams.h"

#include "common/Error.h"
#include "ui/FileDialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QPrintDialog>
#include <QPrinter>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {
UiSeams g_realSeams;
// Never null: SetSeams puts the built-in object back for nullptr, so Seams() can dereference it
// unchecked.
UiSeams* g_seams = &g_realSeams;
// Atomic, so one thread may read it while another sets it.
std::atomic<bool> g_headless{false};
}

QMessageBox::StandardButton UiSeams::MessageBox(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                                const QString& text, QMessageBox::StandardButtons buttons)
{
    if (Headless()) {
        MirrorToStdout(icon == QMessageBox::Critical ? QStringLiteral("error") : QStringLiteral("notice"), text);
        // ReportError offers OK, so a headless program carries on after an error; a box without an
        // OK button gets NoButton.
        return buttons.testFlag(QMessageBox::Ok) ? QMessageBox::Ok : QMessageBox::NoButton;
    }
    // Texts use CR or CR LF line breaks; the widget breaks lines at LF.
    QString shown = text;
    // Pairs go first: replacing single CRs first would turn each CR LF into two line breaks.
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    shown.replace(u'\r', u'\n');
    QMessageBox box(icon, title, shown, buttons, parent);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

// Without a display nobody can answer a file, folder or print dialog: it is taken as
// cancelled instead of waiting forever.

QString UiSeams::ExistingDirectory(QWidget* parent)
{
    if (Headless())
        return {};
    const auto dialog = MakeFileDialog(parent, QFileDialog::Directory, DialogStartFolder());
    if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty())
        return {};
    return dialog->selectedFiles().constFirst();
}

QString UiSeams::SaveFileName(QWidget* parent)
{
    if (Headless())
        return {};
    const auto dialog = MakeFileDialog(parent, QFileDialog::AnyFile, DialogStartFolder());
    if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty())
        return {};
    return dialog->selectedFiles().constFirst();
}

bool UiSeams::PrintDialog(QPrinter& printer, QWidget* parent)
{
    if (Headless())
        return false;
    QPrintDialog dialog(&printer, parent);
    return dialog.exec() == QDialog::Accepted;
}

QDate UiSeams::Today()
{
    return QDate::currentDate();
}

UiSeams& Seams()
{
    return *g_seams;
}

void SetSeams(UiSeams* seams)
{
    g_seams = seams ? seams : &g_realSeams;
}

bool Headless()
{
    return g_headless.load();
}

void SetHeadless(bool headless)
{
    g_headless = headless;
}

void MirrorToStdout(const QString& kind, const QString& text)
{
    if (Headless())
        PrintReportLine(kind, text);
}

QString AppTitle()
{
    // The main window's title, which the operator knows the program by; not the name
    // of the program file.
    return QStringLiteral("Korvel电销系统（服务端）");
}

void ShowMessage(const QString& text, QWidget* parent)
{
    Seams().MessageBox(parent, QMessageBox::NoIcon, AppTitle(), text, QMessageBox::Ok);
}

void ReportError(const QString& message)
{
    const auto answer = Seams().MessageBox(nullptr, QMessageBox::Critical, AppTitle(), ErrorReportText(message),
                                           QMessageBox::Ok | QMessageBox::Cancel);
    // Escape or closing the real box also counts as Cancel, as Qt treats that button as the way
    // out.
    if (answer == QMessageBox::Cancel) {
        // _Exit runs no destructors or exit handlers and may drop buffered output, so standard
        // output is flushed first.
        std::fflush(stdout);
        std::_Exit(1);
    }
}

void ReportError(const std::exception& e)
{
    ReportError(ErrorMessage(e));
}
