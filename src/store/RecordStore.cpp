// Placeholder so the tree links while the store is being built.
#include "store/RecordStore.h"
#include "common/Error.h"

struct RecordStore::Impl {
    bool open = false;
};

RecordStore::RecordStore() : RecordStore(Options{}) {}
RecordStore::RecordStore(Options) : d(std::make_unique<Impl>()) {}
RecordStore::~RecordStore() = default;
QString RecordStore::ColumnName(Column) { return {}; }
void RecordStore::OpenStore() { throw KorvelError(QStringLiteral("store not built")); }
bool RecordStore::StoreOpen() const { return d->open; }
void RecordStore::SetStoreOpen(bool open) { d->open = open; }
int32_t RecordStore::LastID() const { return 0; }
void RecordStore::LoadMainResult(const QString&) {}
int64_t RecordStore::TotalDuration() { return 0; }
void RecordStore::InsertCall(const TCall&) {}
int RecordStore::RowCount() const { return 0; }
void RecordStore::GoToRow(int) {}
int RecordStore::CursorRow() const { return -1; }
QString RecordStore::FieldText(Column) const { return {}; }
int64_t RecordStore::FieldInt(Column) const { return 0; }
void RecordStore::SetRemark(const QString&) {}
void RecordStore::RemoveRow() {}
void RecordStore::Apply() {}
QList<QPair<QString, int64_t>> RecordStore::QueryCallTotals(const QString&, const QString&, int, const QString&) { return {}; }
