#pragma once
// The recording browser window: call list, search, selection, record actions,
// playback; owns the call record store.
// (Skeleton: the full window is built in its own change.)

#include "common/TCall.h"
#include "store/RecordStore.h"

#include <QList>
#include <QWidget>

class TFormHistory : public QWidget {
    Q_OBJECT
public:
    explicit TFormHistory(QWidget* parent = nullptr);
    ~TFormHistory() override;

    void OpenStore();
    void FitLastColumn();
    void LoadRecords(const QString& text);
    // Called on the UI thread for each uploaded recording (from the intake).
    void AddCall(const TCall& call);

    RecordStore Store;
    QList<int> Selection;      // ascending item positions shown selected
    int SelectionAnchor = -1;
};

extern TFormHistory* FormHistory;
