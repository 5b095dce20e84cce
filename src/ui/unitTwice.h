#pragma once
// The hidden single-instance marker. It is never shown: it exists, titled
// "dialvo server", for as long as this instance runs. (The marker other instances
// actually test is the instance lock taken by the program entry.)

#include <QWidget>

class QLabel;

class TFormTwice : public QWidget {
    Q_OBJECT
public:
    explicit TFormTwice(QWidget* parent = nullptr);
    QLabel* Label1 = nullptr;

protected:
    void showEvent(QShowEvent* event) override; // FormShow: closes the marker at once
};

extern TFormTwice* FormTwice;
