#include "ui/unithistory.h"

TFormHistory* FormHistory = nullptr;

TFormHistory::TFormHistory(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("FormHistory"));
    setWindowTitle(QStringLiteral("通话录音查询"));
}

TFormHistory::~TFormHistory() = default;

void TFormHistory::OpenStore()
{
    Store.AfterConnect = [this] {
        Store.SetStoreOpen(true);
        LoadRecords(QString());
    };
    Store.OpenStore();
    if (!isVisible())
        show();
}

void TFormHistory::FitLastColumn() {}

void TFormHistory::LoadRecords(const QString& text)
{
    if (!Store.StoreOpen())
        return;
    Store.LoadMainResult(text);
    Store.TotalDuration();
}

void TFormHistory::AddCall(const TCall& call)
{
    if (!Store.StoreOpen())
        return;
    Store.InsertCall(call);
    LoadRecords(QString());
}
