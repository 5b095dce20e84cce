#include "ui/unitEdit.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>

TFormEdit* FormEdit = nullptr;

TFormEdit::TFormEdit(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("FormEdit"));
    setWindowTitle(QStringLiteral("FormEdit"));
    setFixedSize(553, 59);
    move(370, 137);

    Edit1 = new QLineEdit(QStringLiteral("Edit1"), this);
    Edit1->setObjectName(QStringLiteral("Edit1"));
    Edit1->setGeometry(8, 16, 343, 21);

    Button1 = new QPushButton(QStringLiteral("确定"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(359, 12, 75, 25);
    Button1->setAutoDefault(false);
    Button1->setDefault(false);

    Button2 = new QPushButton(QStringLiteral("取消"), this);
    Button2->setObjectName(QStringLiteral("Button2"));
    Button2->setGeometry(438, 12, 75, 25);
    Button2->setAutoDefault(false);
    Button2->setDefault(false);

    setTabOrder(Edit1, Button1);
    setTabOrder(Button1, Button2);

    connect(Button1, &QPushButton::clicked, this, &TFormEdit::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TFormEdit::Button2Click);
}

void TFormEdit::Button1Click()
{
    done(mrOK);
}

void TFormEdit::Button2Click()
{
    done(mrCancel);
}

void TFormEdit::keyPressEvent(QKeyEvent* event)
{
    // Enter and Escape do not close the dialog; only the buttons and the title bar do.
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
        event->accept();
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}

void TFormEdit::reject()
{
    // Closing by the title bar ends the dialog through reject(): that gives Cancel (2),
    // not QDialog's own Rejected (0).
    done(mrCancel);
}
