#pragma once
// Progress dialog that stays above all other windows while an export runs. Callers set
// the caption, show or hide Button1, set Label1, show() it without waiting, then move
// ProgressBar1 (0..100) and repaint after each step; Cancelled tells whether Button1
// was clicked since the dialog was last shown.

#include <QDialog>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

class TFormProgress : public QDialog {
    Q_OBJECT
public:
    explicit TFormProgress(QWidget* parent = nullptr);

    QLabel* Label1 = nullptr;
    QProgressBar* ProgressBar1 = nullptr;
    QPushButton* Button1 = nullptr; // "取消", hidden unless the caller shows it
    QTimer* Timer1 = nullptr;       // 500 ms: keeps the dialog raised while visible

    bool Cancelled() const { return cancelled_; }
    void Button1Click();
    void Timer1Timer();

protected:
    void showEvent(QShowEvent* event) override; // FormShow

private:
    bool cancelled_ = false;
};

extern TFormProgress* FormProgress;
