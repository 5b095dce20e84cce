#pragma once
// The SMS tab's list: one row per SMS record, numbered from 1, with the result of the
// sending, the balance, date, time, sender, receiver and text. The newest record stays
// in view as records arrive, unless the operator has scrolled away from the end;
// scrolling back to the end follows again.

#include <QStringList>
#include <QTableWidget>

class SmsListView final : public QTableWidget {
    Q_OBJECT
public:
    explicit SmsListView(QWidget* parent = nullptr);

    // Appends a row that shows only its number; returns its index.
    int AddRow();
    // Fills row from a record's fields (result code first, then the others in their
    // columns), the result column with resultText. Every text can be read whole as a
    // tooltip, also when its column cuts it.
    void FillRow(int row, const QStringList& fields, const QString& resultText);

private:
    bool followEnd_ = true; // the newest record is kept in view
};
