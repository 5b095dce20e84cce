#include "ui/unitstats.h"

#include <QLabel>
#include <QLineEdit>

TStatsPage::TStatsPage(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("TabSheet2Content"));
    Edit5 = new QLineEdit(this);
    Edit5->setObjectName(QStringLiteral("Edit5"));
    Edit6 = new QLineEdit(this);
    Edit6->setObjectName(QStringLiteral("Edit6"));
    Label10 = new QLabel(QStringLiteral("本月"), this);
    Label10->setObjectName(QStringLiteral("Label10"));
}

void TStatsPage::Label10Click(QLabel*) {}
