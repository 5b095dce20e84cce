#pragma once
// The call record store: the table `records` in records.db (SQLite through Qt SQL),
// the main result of the last list or search, numbering of new rows, and the
// statistics summary statement. GUI-free; owned by the recording browser window and
// used only on the UI thread.

#include "common/TCall.h"

#include <QList>
#include <QPair>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

class RecordStore {
public:
    struct Options {
        QString databasePath = QStringLiteral("records.db"); // relative to the working directory
        QString driver = QStringLiteral("QSQLITE");
        QString connectionName;                               // empty: a unique name is chosen
    };

    // Columns of `records`, in table order.
    enum Column { rID, rDate, rTime, rDirection, rCaller, rCalled, rName, rLength, rPath, rRemark, rMyNumber };
    static QString ColumnName(Column c);

    RecordStore();
    explicit RecordStore(Options options);
    ~RecordStore();
    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;

    // Opens the connection (creating the table and missing indexes), then runs
    // AfterConnect. Throws KorvelError with the driver's message; StoreOpen stays false.
    void OpenStore();
    std::function<void()> AfterConnect;

    bool StoreOpen() const;
    void SetStoreOpen(bool open);
    int32_t LastID() const;

    // First half of a load: selects the rows of text (empty: all rows) into the main
    // result. A failing statement is swallowed: the result is empty, LastID unchanged.
    void LoadMainResult(const QString& text);
    // Second half: total rLength over the same rows (0 when empty). Throws KorvelError.
    int64_t TotalDuration();

    // Inserts one row numbered ++LastID. Throws KorvelError when the insert fails (the
    // number stays used). Does nothing when the store is not open. Does not reload.
    void InsertCall(const TCall& call);

    // ---- main result --------------------------------------------------------
    int RowCount() const;
    void GoToRow(int i);                // cursor to row i (0-based)
    int CursorRow() const;
    QString FieldText(Column c) const;  // value in the cursor's row as text
    int64_t FieldInt(Column c) const;   // value in the cursor's row as integer
    void SetRemark(const QString& remark); // change the note of the cursor's row (held)
    void RemoveRow();                   // take the cursor's row out (held)
    // Writes the held changes in order; stops at the first failing statement and throws
    // KorvelError with the store's message (statements already run stay in effect).
    void Apply();

    // ---- statistics ---------------------------------------------------------
    // Per distinct rMyNumber, the sum of rLength over rows with rLength >= minimum,
    // start <= rDate <= end (text comparison) and, unless direction is empty,
    // rDirection = direction. Throws KorvelError.
    QList<QPair<QString, int64_t>> QueryCallTotals(const QString& direction, const QString& start,
                                                   int minimum, const QString& end);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
