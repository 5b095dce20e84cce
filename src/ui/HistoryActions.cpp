/*
 * Works on the store through its cursor: each step first moves to a row, then reads or removes it.
 */
#include "ui/HistoryActions.h"

#include "store/RecordStore.h"

#include <QFile>
#include <QStringList>
#include <exception>

QString CallText(const CallRow& row)
{
    const QString number = row.Text(RecordStore::rDirection) == u"I" ? row.Text(RecordStore::rCaller)
                                                                       : row.Text(RecordStore::rCalled);
    QStringList parts{QStringLiteral("rID ") + row.Text(RecordStore::rID)};
    if (!row.Text(RecordStore::rName).trimmed().isEmpty())
        parts << row.Text(RecordStore::rName).trimmed();
    if (!number.trimmed().isEmpty())
        parts << number.trimmed();
    return parts.join(QStringLiteral("  "));
}

int FindCallRow(RecordStore& store, int row, const QString& id)
{
    // Testing a row moves the cursor there, which is how a match leaves the cursor on the call
    // found.
    auto isCall = [&](int r) {
        if (r < 0 || r >= store.RowCount())
            return false;
        store.GoToRow(r);
        return store.FieldText(RecordStore::rID) == id;
    };
    if (isCall(row))
        return row;
    for (int r = store.RowCount() - 1; r >= 0; --r) {
        if (isCall(r))
            return r;
    }
    return -1;
}

void DeleteCalls(RecordStore& store, const QList<int>& positions)
{
    QStringList deletedFiles;
    std::exception_ptr failure;
    for (auto p = positions.crbegin(); p != positions.crend(); ++p) {
        if (*p >= store.RowCount())
            continue;
        store.GoToRow(*p);
        // Read while the cursor is still on the row; after the removal the path could no longer be
        // fetched from it.
        const QString path = store.FieldText(RecordStore::rPath);
        store.RemoveRow();
        try {
            store.Apply();
        } catch (...) {
            // The error is held back until the files of rows already deleted are removed. With
            // positions 2, 5 and 7 and a refusal at 2, the recordings of 7 and 5 go, that of 2
            // stays.
            failure = std::current_exception();
            break;
        }
        deletedFiles.append(path);
    }
    for (const QString& path : deletedFiles)
        QFile::remove(path);
    if (failure)
        std::rethrow_exception(failure);
}
