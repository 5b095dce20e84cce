#include "ui/unitTwice.h"

#include <QLabel>
#include <QTimer>

TFormTwice* FormTwice = nullptr;

TFormTwice::TFormTwice(QWidget* parent) : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint)
{
    setObjectName(QStringLiteral("FormTwice"));
    setWindowTitle(QStringLiteral("aaaaaa"));
    setGeometry(636, 303, 317, 40);
    Label1 = new QLabel(QStringLiteral("此窗体用于防止二次启动"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(8, 12, 300, 16);
}

void TFormTwice::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The marker only has to exist; whenever it is shown it closes (hides) again.
    QTimer::singleShot(0, this, &QWidget::close);
}
