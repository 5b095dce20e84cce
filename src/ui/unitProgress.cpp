/*
 * Builds the progress window in code with fixed positions; a cancel click only sets a flag, which
 * the running export must poll after letting the event loop deliver the click.
 */
#include "ui/unitProgress.h"

#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QTimer>

TFormProgress* FormProgress = nullptr;

TFormProgress::TFormProgress(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::MSWindowsFixedSizeDialogHint)
{
    setObjectName(QStringLiteral("FormProgress"));
    setWindowTitle(QStringLiteral("FormProgress"));
    setFixedSize(471, 78);

    Label1 = new QLabel(QStringLiteral("...  ..."), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(19, 16, 445, 14);

    ProgressBar1 = new QProgressBar(this);
    ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
    ProgressBar1->setGeometry(19, 40, 373, 17);
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);

    Button1 = new QPushButton(QStringLiteral("取消"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(400, 34, 58, 26);
    // Push buttons in a dialog are auto-default, so without this Enter could press cancel.
    Button1->setAutoDefault(false);
    Button1->hide();
    connect(Button1, &QPushButton::clicked, this, &TFormProgress::Button1Click);

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(500);
    connect(Timer1, &QTimer::timeout, this, &TFormProgress::Timer1Timer);
    Timer1->start();
}

void TFormProgress::Button1Click()
{
    cancelled_ = true;
}

void TFormProgress::Timer1Timer()
{
    // The timer runs from construction on, so ticks while the dialog is hidden do nothing.
    if (isVisible())
        raise();
}

void TFormProgress::showEvent(QShowEvent* event)
{
    // The dialog is reused, so a click from an earlier export must not cancel this one.
    cancelled_ = false;
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect r = screen->availableGeometry();
        // With 1920x1040 available at the origin, (959,519) minus (235,38) puts the corner at
        // (724,481).
        move(r.center() - rect().center());
    }
    raise();
    QDialog::showEvent(event);
}
