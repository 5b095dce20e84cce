// The JSON answers of the web page: the call list, notes and deletions, statistics, the
// SMS list, the page's users and the audit trail.
#include "web/WebServer.h"

#include "common/Error.h"
#include "common/Text.h"
#include "stats/Statistics.h"
#include "web/WebCall.h"
#include "web/WebReply.h"

#include <QDate>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QUrlQuery>

namespace web {

namespace {

// Builds one row of the call list. Any direction other than "I" is shown as outgoing.
QJsonObject RowJson(const CallRow& r)
{
    return {{QStringLiteral("id"), qint64(r.Int(CallRow::rID))},
            {QStringLiteral("date"), TrimBlanks(r.Text(CallRow::rDate))},
            {QStringLiteral("time"), TrimBlanks(r.Text(CallRow::rTime))},
            {QStringLiteral("direction"),
             r.Text(CallRow::rDirection) == u"I" ? QStringLiteral("呼入") : QStringLiteral("呼出")},
            {QStringLiteral("caller"), TrimBlanks(r.Text(CallRow::rCaller))},
            {QStringLiteral("called"), TrimBlanks(r.Text(CallRow::rCalled))},
            {QStringLiteral("name"), TrimBlanks(r.Text(CallRow::rName))},
            {QStringLiteral("length"), TrimBlanks(DurationText(r.Int(CallRow::rLength)))},
            {QStringLiteral("remark"), TrimBlanks(r.Text(CallRow::rRemark))},
            {QStringLiteral("agent"), TrimBlanks(r.Text(CallRow::rMyNumber))}};
}

// A whole number of a query in [low, high]; fallback when absent; nullopt when malformed.
std::optional<int> QueryInt(const QUrlQuery& q, const QString& key, int fallback, int low, int high)
{
    if (!q.hasQueryItem(key))
        return fallback;
    const int64_t v = PathNumber(q.queryItemValue(key, QUrl::FullyDecoded));
    // The range is checked on the 64-bit value, so a number too large for int is refused instead
    // of wrapping in the cast below.
    if (v < low || v > high)
        return std::nullopt;
    return int(v);
}

// Checks the calendar as well as the shape: 2023-02-30 is refused.
bool IsDate(const QString& s)
{
    return QDate::fromString(s, QStringLiteral("yyyy-MM-dd")).isValid();
}

} // namespace

// Answers one page of the search. offset and limit default to 0 and 50, and a bad or out-of-range
// value is a 400 rather than being clamped, so the search runs on checked numbers only.
void WebServer::listCalls(Call& c)
{
    const QUrlQuery q = c.request.query();
    const QString text = q.queryItemValue(QStringLiteral("q"), QUrl::FullyDecoded);
    const auto offset = QueryInt(q, QStringLiteral("offset"), 0, 0, 100000000);
    const auto limit = QueryInt(q, QStringLiteral("limit"), 50, 1, 500);
    if (!offset || !limit || text.size() > 1000)
        return ReplyError(c.r(), 400, QStringLiteral("查询参数无效"));
    QElapsedTimer timer;
    timer.start();
    const WebCalls::Page page = calls_.search(text, *offset, *limit);
    QJsonArray rows;
    for (const CallRow& r : page.rows)
        rows.append(RowJson(r));
    // The server's own time for the search and the page of rows, for the browser's
    // developer tools and the benchmark.
    const QByteArray timing = "search;dur=" + QByteArray::number(double(timer.nsecsElapsed()) / 1e6, 'f', 1);
    // The timer was read before this reply is built, so the header covers the search and the row
    // conversion but not the sending. Nanoseconds / 1e6 are milliseconds: 12345678 ns becomes
    // "search;dur=12.3".
    ReplyJson(c.r(), 200,
              {{QStringLiteral("count"), page.count},
               {QStringLiteral("total"), qint64(page.totalSeconds)},
               {QStringLiteral("summary"), SummaryText(page.count, page.totalSeconds)},
               {QStringLiteral("offset"), *offset},
               {QStringLiteral("rows"), rows}},
              {{"Server-Timing", timing}});
}

// Sets the remark of a call. The order is check, audit, change, notify: append throws when it
// cannot write, which leaves the remark as it was. c.user must be set, since its name goes into
// the audit line.
void WebServer::note(Call& c, int64_t id)
{
    const QJsonValue remark = c.json().value(QStringLiteral("remark"));
    // An empty string passes, so a remark can be cleared; a missing or non-string one is refused.
    // The size counts UTF-16 units, so a character outside the basic plane takes two of the 255.
    if (!remark.isString() || remark.toString().size() > 255)
        return ReplyError(c.r(), 400, QStringLiteral("备注无效（最多255个字符）"));
    // Asked before the audit line is written, so an unknown id leaves no entry in the trail.
    if (!calls_.call(id))
        return ReplyError(c.r(), 404, QStringLiteral("没有这条通话记录"));
    audit_.append(c.user->name, c.address, QStringLiteral("note"), id);
    // The row can still be missing at this point; the audit line then stays although nothing was
    // changed.
    if (!calls_.setNote(id, remark.toString()))
        return ReplyError(c.r(), 404, QStringLiteral("没有这条通话记录"));
    // The hook is optional. It and the broadcast run only after a successful change.
    if (core_.callsChangedHere)
        core_.callsChangedHere();
    broadcast("calls");
    ReplyJson(c.r(), 200, {{QStringLiteral("ok"), true}});
}

// Deletes a call and then its recording. As in note, the audit line comes before the deletion, so
// a failing audit log stops it with row and file intact.
void WebServer::removeCall(Call& c, int64_t id)
{
    const auto row = calls_.call(id);
    if (!row)
        return ReplyError(c.r(), 404, QStringLiteral("没有这条通话记录"));
    audit_.append(c.user->name, c.address, QStringLiteral("delete"), id);
    // The path is worked out from the row read above, while the row still exists.
    const QString file = recordingFile(*row);
    if (!calls_.remove(id))
        return ReplyError(c.r(), 404, QStringLiteral("没有这条通话记录"));
    // The row is gone first: a recording without a row is found by the check, a row
    // without its recording would be offered for playing.
    bool fileRemoved = file.isEmpty() || !QFileInfo::exists(file) || QFile::remove(file);
    // A file that stays behind does not fail the request, because the row is already gone. It is
    // logged, and the reply carries recordingRemoved = false. A call with no file, or one already
    // missing, counts as removed.
    if (!fileRemoved && core_.log)
        core_.log(QStringLiteral("网页：无法删除录音文件 %1").arg(file));
    if (core_.callsChangedHere)
        core_.callsChangedHere();
    broadcast("calls");
    ReplyJson(c.r(), 200, {{QStringLiteral("ok"), true}, {QStringLiteral("recordingRemoved"), fileRemoved}});
}

// Answers the totals per agent between two dates, each with its chart colour. Both dates are
// required; an empty direction is accepted besides "I" and "O", and minimum defaults to 0.
void WebServer::statistics(Call& c)
{
    const QUrlQuery q = c.request.query();
    const QString start = q.queryItemValue(QStringLiteral("start"), QUrl::FullyDecoded);
    const QString end = q.queryItemValue(QStringLiteral("end"), QUrl::FullyDecoded);
    const QString direction = q.queryItemValue(QStringLiteral("direction"), QUrl::FullyDecoded);
    const auto minimum = QueryInt(q, QStringLiteral("minimum"), 0, 0, 86400);
    if (!IsDate(start) || !IsDate(end) || !minimum
        || !(direction.isEmpty() || direction == u"I" || direction == u"O"))
        return ReplyError(c.r(), 400, QStringLiteral("统计参数无效"));
    QJsonArray rows;
    int n = 0;
    for (const auto& [agent, seconds] : calls_.totals(direction, start, *minimum, end)) {
        // Colours are numbered from 1 in the order of the totals, so an agent's colour depends on
        // its place in this result.
        const stats::Rgb rgb = stats::ChartColor(++n);
        // Each colour part is padded to two hex digits: 255, 8, 0 gives "#ff0800". Without the
        // padding the 8 would shorten the string and shift the parts.
        rows.append(QJsonObject{{QStringLiteral("agent"), agent},
                                {QStringLiteral("seconds"), qint64(seconds)},
                                {QStringLiteral("hours"), stats::HoursText(seconds)},
                                {QStringLiteral("color"), QStringLiteral("#%1%2%3")
                                                              .arg(rgb.r, 2, 16, QChar(u'0'))
                                                              .arg(rgb.g, 2, 16, QChar(u'0'))
                                                              .arg(rgb.b, 2, 16, QChar(u'0'))}});
    }
    ReplyJson(c.r(), 200, {{QStringLiteral("rows"), rows}});
}

// Answers the SMS log, or an empty list when core_.smsLines is not set.
void WebServer::smsList(Call& c)
{
    // Built on the first request and kept for later ones.
    static const QStringList texts = BuildSmsResultTexts();
    const QList<SmsLogLine> lines = core_.smsLines ? core_.smsLines() : QList<SmsLogLine>();
    QJsonArray rows;
    // Newest first, the last thousand.
    for (qsizetype i = lines.size() - 1; i >= 0 && rows.size() < 1000; --i) {
        const QStringList& f = lines[i].fields;
        int32_t code = 0;
        // A first field that is not a number is shown as it stands.
        const QString result = TryStrToInt(f[0], code) ? SmsResultText(code, texts) : f[0];
        // n is the 1-based place in the whole log, not in the reply. With 1500 lines the rows run
        // from n = 1500 down to 501, while count below still says 1500.
        rows.append(QJsonObject{{QStringLiteral("n"), int(i + 1)},
                                {QStringLiteral("result"), result},
                                {QStringLiteral("balance"), f[1]},
                                {QStringLiteral("date"), f[2]},
                                {QStringLiteral("time"), f[3]},
                                {QStringLiteral("sender"), f[4]},
                                {QStringLiteral("recipient"), f[5]},
                                {QStringLiteral("text"), f[6]}});
    }
    ReplyJson(c.r(), 200, {{QStringLiteral("count"), int(lines.size())}, {QStringLiteral("rows"), rows}});
}

void WebServer::listUsers(Call& c)
{
    QJsonArray rows;
    // Only the name and role are copied out; nothing else of a WebUser reaches the browser.
    for (const WebUser& u : users_.list())
        rows.append(QJsonObject{{QStringLiteral("name"), u.name}, {QStringLiteral("role"), RoleName(u.role)}});
    ReplyJson(c.r(), 200, {{QStringLiteral("rows"), rows}});
}

// Creates an account from the JSON body. A missing name or password arrives as an empty string,
// and a KorvelError thrown by users_.add becomes a 400 with its message.
void WebServer::addUser(Call& c)
{
    const QJsonObject body = c.json();
    const auto role = ParseRole(body.value(QStringLiteral("role")).toString());
    if (!role)
        return ReplyError(c.r(), 400, QStringLiteral("角色无效"));
    try {
        users_.add(body.value(QStringLiteral("name")).toString(), *role, body.value(QStringLiteral("password")).toString());
    } catch (const KorvelError& e) {
        return ReplyError(c.r(), 400, e.message());
    }
    ReplyJson(c.r(), 200, {{QStringLiteral("ok"), true}});
}

// Changes the role, the password or both; a key absent from the body leaves that part alone.
// Changing one's own account keeps the current session, while the sessions of another account are
// closed.
void WebServer::changeUser(Call& c, const QString& name)
{
    const QJsonObject body = c.json();
    try {
        if (body.contains(QStringLiteral("role"))) {
            // Parsed before anything is stored, so an unknown role changes nothing.
            const auto role = ParseRole(body.value(QStringLiteral("role")).toString());
            if (!role)
                return ReplyError(c.r(), 400, QStringLiteral("角色无效"));
            users_.setRole(name, *role);
        }
        if (body.contains(QStringLiteral("password")))
            users_.setPassword(name, body.value(QStringLiteral("password")).toString());
    } catch (const KorvelError& e) {
        return ReplyError(c.r(), 400, e.message());
    }
    // Whoever uses the account logs in again, with the new password or role.
    if (name != c.user->name)
        sessions_.closeUser(name);
    ReplyJson(c.r(), 200, {{QStringLiteral("ok"), true}});
}

// Deletes another user's account. Refusing one's own name means the user making the request always
// remains.
void WebServer::removeUser(Call& c, const QString& name)
{
    if (name == c.user->name)
        return ReplyError(c.r(), 400, QStringLiteral("不能删除自己的账号"));
    try {
        users_.remove(name);
    } catch (const KorvelError& e) {
        // A KorvelError is answered with 404 here, unlike the 400 of addUser and changeUser.
        return ReplyError(c.r(), 404, e.message());
    }
    // Reached only after the removal succeeded, so a failed one logs nobody out.
    sessions_.closeUser(name);
    ReplyJson(c.r(), 200, {{QStringLiteral("ok"), true}});
}

// Answers the newest 500 audit entries, newest first as tail returns them. A log that does not
// exist yet gives an empty list, not an error.
void WebServer::auditTrail(Call& c)
{
    QJsonArray rows;
    for (const AuditEntry& e : audit_.tail(500))
        rows.append(QJsonObject{{QStringLiteral("time"), e.time},
                                {QStringLiteral("user"), e.user},
                                {QStringLiteral("address"), e.address},
                                {QStringLiteral("action"), e.action},
                                {QStringLiteral("id"), qint64(e.rID)}});
    ReplyJson(c.r(), 200, {{QStringLiteral("rows"), rows}});
}

} // namespace web
