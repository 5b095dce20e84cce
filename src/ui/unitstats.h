#pragma once
// The statistics tab: query controls, the one-row result list, the chart, printing.
// (Skeleton: built in its own change.)

#include <QWidget>

class QLabel;
class QLineEdit;

class TStatsPage : public QWidget {
    Q_OBJECT
public:
    explicit TStatsPage(QWidget* parent = nullptr);
    // The shared handler of the four date shortcuts (Label8..Label11).
    void Label10Click(QLabel* sender);

    QLineEdit* Edit5 = nullptr;
    QLineEdit* Edit6 = nullptr;
    QLabel* Label8 = nullptr;
    QLabel* Label9 = nullptr;
    QLabel* Label10 = nullptr;
    QLabel* Label11 = nullptr;
};
