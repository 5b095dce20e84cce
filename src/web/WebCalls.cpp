#include "web/WebCalls.h"

#include "common/Text.h"

namespace web {

WebCalls::WebCalls(RecordStore::Options options) : store_(std::move(options))
{
    // Nothing is loaded at opening: the first search does it.
    store_.AfterConnect = [this] { store_.SetStoreOpen(true); };
    store_.ChangedElsewhere = [this] { notified_ = true; };
}

bool WebCalls::changedElsewhere()
{
    const int64_t commits = store_.CommitsSeenElsewhere();
    const bool changed = notified_ || (commits >= 0 && seenCommits_ >= 0 && commits != seenCommits_);
    seenCommits_ = commits;
    notified_ = false;
    if (changed)
        stale_ = true;
    return changed;
}

void WebCalls::open()
{
    store_.OpenStore();
    stale_ = true;
}

void WebCalls::load(const QString& text)
{
    // The store itself sees whether anyone wrote since its last load (and then selects
    // again) or nothing did (and keeps its result): loading the same text is cheap.
    if (stale_)
        store_.MarkChanged();
    store_.LoadMainResult(text);
    loaded_ = text;
    stale_ = false;
}

WebCalls::Page WebCalls::search(const QString& text, int offset, int limit)
{
    load(text);
    Page page;
    page.count = store_.RowCount();
    page.totalSeconds = store_.TotalDuration();
    for (int i = std::max(0, offset); i < page.count && int(page.rows.size()) < limit; ++i)
        if (auto row = store_.Row(page.count - 1 - i))
            page.rows.push_back(std::move(*row));
    return page;
}

int WebCalls::positionOf(int64_t id)
{
    load(QString());
    return store_.FindRow(id);
}

std::optional<CallRow> WebCalls::call(int64_t id)
{
    if (id <= 0)
        return std::nullopt;
    // The result of the last search serves when it holds the call and nothing changed;
    // otherwise the whole list.
    if (!stale_) {
        store_.LoadMainResult(loaded_);
        if (const int position = store_.FindRow(id); position >= 0)
            return store_.Row(position);
    }
    const int position = positionOf(id);
    return position >= 0 ? store_.Row(position) : std::nullopt;
}

QList<QPair<QString, int64_t>> WebCalls::totals(const QString& direction, const QString& start, int minimum,
                                                const QString& end)
{
    return store_.QueryCallTotals(direction, start, minimum, end);
}

bool WebCalls::setNote(int64_t id, const QString& remark)
{
    const int position = id > 0 ? positionOf(id) : -1;
    if (position < 0)
        return false;
    store_.SetRemark(position, remark);
    store_.Apply();
    stale_ = true;
    return true;
}

bool WebCalls::remove(int64_t id)
{
    const int position = id > 0 ? positionOf(id) : -1;
    if (position < 0)
        return false;
    store_.RemoveRow(position);
    store_.Apply();
    stale_ = true;
    return true;
}

QString SummaryText(int count, int64_t totalSeconds)
{
    return QStringLiteral("通话记录数：") + QString::number(count) + QStringLiteral("，  总时长：")
           + DurationText(totalSeconds);
}

} // namespace web
