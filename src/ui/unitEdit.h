#pragma once
// One-line text input dialog, reused by every caller: set the caption and Edit1's
// text, exec(), and take Edit1's text when the result is OK (1). Cancel and closing
// the window give 2. Neither button is a default or cancel button: Enter and Escape
// do not close it.

#include <QDialog>

class QLineEdit;
class QPushButton;

class TFormEdit : public QDialog {
    Q_OBJECT
public:
    enum ModalResult { mrOK = 1, mrCancel = 2 };
    explicit TFormEdit(QWidget* parent = nullptr);

    QLineEdit* Edit1 = nullptr;
    QPushButton* Button1 = nullptr; // "确定"
    QPushButton* Button2 = nullptr; // "取消"

    void Button1Click();
    void Button2Click();

protected:
    void keyPressEvent(QKeyEvent* event) override;

public slots:
    void reject() override;
};

extern TFormEdit* FormEdit;
