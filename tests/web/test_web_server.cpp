// The web page's server over HTTPS on a real SQLite call store, driven by curl: log-in,
// every role and every refusal (no session, wrong role, expired session, missing CSRF
// token, bad ranges, path tricks, SQL-looking search text), the same search as the
// window, recordings with byte ranges, the audit log and the event stream.
#include "WebTestSupport.h"

#include "common/Error.h"
#include "common/Settings.h"
#include "web/WebCalls.h"
#include "web/WebStart.h"

#include <QJsonArray>
#include <QTcpServer>
#include <QtTest>

using namespace webtest;

namespace {
// One password serves the accounts that the tests create directly, here and on the separate sites.
// The unknown name in wrongLogins is tried with it too, so that refusal can only come from the
// name.
const QString kPassword = QStringLiteral("correct horse 1");
}

// Qt Test runs the private slots in the order they are declared, and most of them share one site,
// its database and its audit log. Later tests build on what earlier ones leave behind:
// notesAndAudit, for example, looks for listen and delete entries that come from the tests before
// it. Moving, removing or running a slot alone can therefore change results. Tests that need a
// short session life or trigger the login lock build a Site of their own.
class TestWebServer : public QObject {
    Q_OBJECT

    std::unique_ptr<Site> site;
    // Each holds the cookie and CSRF token of one session opened in initTestCase and used until
    // the end. No test may end these sessions or remove their users, so tests of logging out and
    // of removal log in separately.
    Site::Login listener, supervisor, admin;
    // Id of the call from 13812345678, whose recording is the 8044 byte file that ranges expects.
    // Tests may change its note but must not delete it, since playback, notes and the audit checks
    // keep coming back to it.
    int64_t first = 0;

    static QByteArray Json(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

private slots:
    // Runs once before the tests and before their data functions, which is why those can already
    // build paths from first. A failed check in here makes Qt Test skip the tests instead of
    // running them against half a site.
    void initTestCase()
    {
        site = std::make_unique<Site>();
        QVERIFY(site->start());
        // Accounts go straight into the server's user list, because the web route for adding users
        // itself needs an admin session. They must exist before the logins further down.
        auto& users = site->server().users();
        users.add(QStringLiteral("lena"), web::Role::Listener, kPassword);
        users.add(QStringLiteral("sam"), web::Role::Supervisor, kPassword);
        users.add(QStringLiteral("ada"), web::Role::Admin, kPassword);
        first = site->addCall(QStringLiteral("13812345678"), QStringLiteral("张伟"), 95);
        site->addCall(QStringLiteral("13900001111"), QStringLiteral("李娜"), 30);
        site->addCall(QStringLiteral("13812340000"), QStringLiteral("王芳"), 61);
        // The server is told about new rows before a request looks for them. The tests that add
        // calls later keep the same order: addCall, then callsChanged, then the request.
        site->server().callsChanged();
        listener = site->login(QStringLiteral("lena"), kPassword);
        supervisor = site->login(QStringLiteral("sam"), kPassword);
        admin = site->login(QStringLiteral("ada"), kPassword);
        QCOMPARE(listener.status, 200);
        QVERIFY(!listener.cookie.isEmpty() && !admin.csrf.isEmpty());
    }

    void loginAnswerAndCookie()
    {
        const Answer a = site->request(QStringLiteral("POST"), QStringLiteral("/api/login"),
                                       Json({{QStringLiteral("name"), QStringLiteral("lena")},
                                             {QStringLiteral("password"), kPassword}}));
        QCOMPARE(a.status, 200);
        QCOMPARE(a.json().value(QStringLiteral("role")).toString(), QStringLiteral("listener"));
        QCOMPARE(a.cookies.size(), 1);
        const QByteArray cookie = a.cookies.first();
        // The cookie's name starts with __Host-, as eventsTellOfNewCalls shows. Browsers accept
        // such a cookie only with Secure, with Path=/ and without a Domain, so losing one of these
        // would break logging in from a real browser even though curl might not mind.
        for (const char* flag : {"Secure", "HttpOnly", "SameSite=Strict", "Path=/"})
            QVERIFY2(cookie.contains(flag), cookie.constData());
        QVERIFY(!cookie.contains("Domain"));
    }

    void securityHeaders_data()
    {
        // The rows cover the page, a static file, a refusal for lack of a session and a path that
        // does not exist. The headers have to be on error answers as well as on good ones, so a
        // handler that builds its own reply cannot leave them out unnoticed.
        QTest::addColumn<QString>("path");
        QTest::newRow("page") << QStringLiteral("/");
        QTest::newRow("script") << QStringLiteral("/app.js");
        QTest::newRow("refusal") << QStringLiteral("/api/calls");
        QTest::newRow("unknown") << QStringLiteral("/nothing");
    }
    void securityHeaders()
    {
        QFETCH(QString, path);
        const Answer a = site->request(QStringLiteral("GET"), path);
        // No particular status is asked for, because the rows run from a served page to refusals.
        // It only has to be a real HTTP answer before its headers mean anything.
        QVERIFY(a.status != 0);
        QVERIFY(a.header("strict-transport-security").startsWith("max-age="));
        const QByteArray csp = a.header("content-security-policy");
        QVERIFY(csp.contains("script-src 'self'"));
        QVERIFY(csp.contains("frame-ancestors 'none'"));
        // Allowing unsafe-inline would undo the script rule checked above. pageHasNoInlineScript
        // is the other half: the page has to work under this policy.
        QVERIFY(!csp.contains("unsafe-inline"));
        QCOMPARE(a.header("x-frame-options"), QByteArray("DENY"));
        QCOMPARE(a.header("x-content-type-options"), QByteArray("nosniff"));
    }

    void pageHasNoInlineScript()
    {
        const Answer a = site->request(QStringLiteral("GET"), QStringLiteral("/"));
        QCOMPARE(a.status, 200);
        QVERIFY(a.header("content-type").startsWith("text/html"));
        QVERIFY(a.body.contains("<script src=\"/app.js\""));
        // Together with the line above, a count of one proves that the only script element is the
        // external one. An inline script would be blocked by script-src 'self', and the page would
        // fail in the browser without any server error.
        QCOMPARE(a.body.count("<script"), 1);
        // Handlers in attributes count as inline script, so the policy would block them just like
        // a script element with a body.
        QVERIFY(!a.body.contains(" onclick="));
        QVERIFY(!a.body.contains(" style="));
    }

    void plainHttpIsNotServed()
    {
        // The port speaks TLS only: a request in the clear gets no HTTP answer.
        QTemporaryDir tmp;
        // The body goes to /dev/null and -w prints the status code, so the output is the code
        // alone. curl prints 000 when it received no HTTP response at all. The time limit ends the
        // attempt if the server simply keeps the connection waiting for a TLS handshake.
        const QByteArray out = RunTurning(QStringLiteral("curl"),
                                          {QStringLiteral("-s"), QStringLiteral("--max-time"), QStringLiteral("5"),
                                           QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-w"),
                                           QStringLiteral("%{http_code}"),
                                           site->url(QStringLiteral("/")).replace(QStringLiteral("https:"), QStringLiteral("http:"))});
        QCOMPARE(out, QByteArray("000"));
    }

    void wrongLogins()
    {
        // This test makes three refused logins on the shared site. loginBudget shows that an
        // address is locked after five, and later tests still have to log in from this same
        // address, so be sparing with further wrong guesses here.
        const Answer wrong = site->request(QStringLiteral("POST"), QStringLiteral("/api/login"),
                                           Json({{QStringLiteral("name"), QStringLiteral("lena")},
                                                 {QStringLiteral("password"), QStringLiteral("wrong one")}}));
        QCOMPARE(wrong.status, 401);
        QVERIFY(wrong.cookies.isEmpty());
        // The password is the valid one and only the name is unknown, the opposite of the case
        // above, so the two bodies can be compared.
        const Answer nobody = site->request(QStringLiteral("POST"), QStringLiteral("/api/login"),
                                            Json({{QStringLiteral("name"), QStringLiteral("nobody")},
                                                  {QStringLiteral("password"), kPassword}}));
        QCOMPARE(nobody.status, 401);
        QCOMPARE(nobody.body, wrong.body); // the answer does not tell which names exist
        // A body that cannot be parsed is treated as a failed login with 401, not as a bad request
        // with 400.
        const Answer garbage = site->request(QStringLiteral("POST"), QStringLiteral("/api/login"), "{not json");
        QCOMPARE(garbage.status, 401);
    }

    // Every route: who may use it (status for no session, listener, supervisor, admin).
    void roles_data()
    {
        // A missing session gives 401, while a session whose role is too low gives 403. The rows
        // run in the order written, and that matters for the three user rows: new1 is added, then
        // changed, then removed.
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QList<int>>("expected"); // no session, listener, supervisor, admin
        // Data functions run after initTestCase, so the id is already set here.
        const QString id = QString::number(first);
        QTest::newRow("me") << "GET" << "/api/me" << QByteArray() << QList<int>{401, 200, 200, 200};
        QTest::newRow("calls") << "GET" << "/api/calls" << QByteArray() << QList<int>{401, 200, 200, 200};
        QTest::newRow("listen") << "GET" << "/api/calls/" + id + "/recording" << QByteArray()
                                << QList<int>{401, 200, 200, 200};
        QTest::newRow("stats") << "GET" << "/api/stats?start=2026-03-01&end=2026-03-31" << QByteArray()
                               << QList<int>{401, 200, 200, 200};
        QTest::newRow("sms") << "GET" << "/api/sms" << QByteArray() << QList<int>{401, 200, 200, 200};
        // The listener may play a recording through the route above but may not download it,
        // although both routes concern the same call.
        QTest::newRow("download") << "GET" << "/api/calls/" + id + "/download" << QByteArray()
                                  << QList<int>{401, 403, 200, 200};
        QTest::newRow("export") << "GET" << "/api/calls/export.xlsx" << QByteArray() << QList<int>{401, 403, 200, 200};
        QTest::newRow("note") << "POST" << "/api/calls/" + id + "/note" << QByteArray(R"({"remark":"回访"})")
                              << QList<int>{401, 403, 200, 200};
        QTest::newRow("audit") << "GET" << "/api/audit" << QByteArray() << QList<int>{401, 403, 403, 200};
        QTest::newRow("users") << "GET" << "/api/users" << QByteArray() << QList<int>{401, 403, 403, 200};
        // Of the four requests made per row only the admin's succeeds, so new1 is created once and
        // is there for the next two rows. The same holds for the removal: the three refused
        // attempts must leave the user for the admin to delete.
        QTest::newRow("add user") << "POST" << "/api/users"
                                  << QByteArray(R"({"name":"new1","role":"listener","password":"password-9"})")
                                  << QList<int>{401, 403, 403, 200};
        QTest::newRow("change user") << "POST" << "/api/users/new1/change" << QByteArray(R"({"role":"supervisor"})")
                                     << QList<int>{401, 403, 403, 200};
        QTest::newRow("remove user") << "POST" << "/api/users/new1/delete" << QByteArray()
                                     << QList<int>{401, 403, 403, 200};
    }
    void roles()
    {
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        QFETCH(QList<int>, expected);
        // The order must match the four numbers in each row of expected; the null pointer stands
        // for a request with neither cookie nor token.
        const Site::Login* who[] = {nullptr, &listener, &supervisor, &admin};
        for (int i = 0; i < 4; ++i) {
            // The session's own valid token goes along even with GET, so a 403 seen here is about
            // the role and never about a missing token.
            const Answer a = site->request(method, path, body, {}, who[i] ? who[i]->cookie : QByteArray(),
                                           who[i] ? who[i]->csrf : QByteArray());
            QVERIFY2(a.status == expected[i],
                     qPrintable(QStringLiteral("as %1: %2 %3").arg(i).arg(a.status).arg(QString::fromUtf8(a.body))));
        }
    }

    void deleteIsForAdmins()
    {
        // A call made for this test is deleted instead of first, which the later tests still need.
        const int64_t id = site->addCall(QStringLiteral("13700000001"), QStringLiteral("赵"), 10);
        site->server().callsChanged();
        const QString path = QStringLiteral("/api/calls/%1/delete").arg(id);
        // The refused attempts come before the admin's. If one of them did delete the call, its
        // own status check would fail first.
        QCOMPARE(site->request(QStringLiteral("POST"), path).status, 401);
        QCOMPARE(site->request(QStringLiteral("POST"), path, {}, {}, listener.cookie, listener.csrf).status, 403);
        QCOMPARE(site->request(QStringLiteral("POST"), path, {}, {}, supervisor.cookie, supervisor.csrf).status, 403);
        const Answer ok = site->request(QStringLiteral("POST"), path, {}, {}, admin.cookie, admin.csrf);
        QCOMPARE(ok.status, 200);
        QVERIFY(ok.json().value(QStringLiteral("recordingRemoved")).toBool());
        // Deleting through the page removes the audio file as well as the row. This is the fourth
        // call added to the site, after the three of initTestCase, and its file name ends in 4;
        // check this path if calls are ever added earlier.
        QVERIFY(!QFileInfo::exists(site->recordings() + QStringLiteral("/2026-03-05/13700000001-4.wav")));
        // The row is gone for everyone, so even an admin gets 404 for the recording.
        QCOMPARE(site->request(QStringLiteral("GET"), QStringLiteral("/api/calls/%1/recording").arg(id), {}, {},
                               admin.cookie).status,
                 404);
        QVERIFY(site->changedHere() > 0);
    }

    void changesNeedTheCsrfToken_data()
    {
        // Logging out is in the list too: it changes state, so another site must not be able to
        // trigger it with the user's cookie.
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("token");
        const QString note = QStringLiteral("/api/calls/%1/note").arg(first);
        QTest::newRow("note, none") << note << QByteArray();
        QTest::newRow("note, wrong") << note << QByteArray("x");
        QTest::newRow("delete, none") << QStringLiteral("/api/calls/%1/delete").arg(first) << QByteArray();
        QTest::newRow("add user, none") << QStringLiteral("/api/users") << QByteArray();
        QTest::newRow("logout, none") << QStringLiteral("/api/logout") << QByteArray();
    }
    void changesNeedTheCsrfToken()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, token);
        // One body fits all rows: remark for the note, and name, role and password for a new user.
        // With a complete body and an admin's cookie, the token is the only thing left to refuse.
        // Were the logout row accepted, the shared admin session would be gone for the tests that
        // follow.
        const Answer a = site->request(QStringLiteral("POST"), path,
                                       R"({"remark":"x","name":"zz","role":"admin","password":"password-1"})", {},
                                       admin.cookie, token);
        QCOMPARE(a.status, 403);
        // Nothing was done: the call is still there with its recording, no user was added.
        QCOMPARE(site->request(QStringLiteral("GET"), QStringLiteral("/api/calls/%1/recording").arg(first), {}, {},
                               admin.cookie).status,
                 200);
        QVERIFY(!site->server().users().find(QStringLiteral("zz")));
        // Another session's token is no good either.
        QCOMPARE(site->request(QStringLiteral("POST"), path, "{}", {}, admin.cookie, listener.csrf).status, 403);
    }

    void expiredSession()
    {
        // The constructor argument is the session life, here one second. This site has its own
        // user list, so lena has to be added again.
        Site quick(std::chrono::seconds(1));
        QVERIFY(quick.start());
        quick.server().users().add(QStringLiteral("lena"), web::Role::Listener, kPassword);
        const auto l = quick.login(QStringLiteral("lena"), kPassword);
        QCOMPARE(quick.request(QStringLiteral("GET"), QStringLiteral("/api/me"), {}, {}, l.cookie).status, 200);
        // The request before the wait shows that the session did work. Waiting 2.2 seconds exceeds
        // the one second life whether it is counted from the login or from the last request, with
        // more than a second to spare on a slow machine.
        QTest::qWait(2200);
        QCOMPARE(quick.request(QStringLiteral("GET"), QStringLiteral("/api/me"), {}, {}, l.cookie).status, 401);
        // Gone for good, not only for that request.
        QCOMPARE(quick.request(QStringLiteral("GET"), QStringLiteral("/api/calls"), {}, {}, l.cookie).status, 401);
    }

    void logoutEndsTheSession()
    {
        // This is a second session for lena, next to the shared one in listener. Logging out may
        // end only this one, since the following tests go on using listener.cookie.
        const auto l = site->login(QStringLiteral("lena"), kPassword);
        QCOMPARE(site->request(QStringLiteral("POST"), QStringLiteral("/api/logout"), {}, {}, l.cookie, l.csrf).status, 200);
        QCOMPARE(site->request(QStringLiteral("GET"), QStringLiteral("/api/me"), {}, {}, l.cookie).status, 401);
    }

    void removedUserLosesSession()
    {
        site->server().users().add(QStringLiteral("temp"), web::Role::Listener, kPassword);
        const auto l = site->login(QStringLiteral("temp"), kPassword);
        // Checked before the removal, so that the 401 at the end can only come from the user being
        // deleted and not from a login that never worked.
        QCOMPARE(site->request(QStringLiteral("GET"), QStringLiteral("/api/me"), {}, {}, l.cookie).status, 200);
        QCOMPARE(site->request(QStringLiteral("POST"), QStringLiteral("/api/users/temp/delete"), {}, {}, admin.cookie,
                               admin.csrf).status,
                 200);
        QCOMPARE(site->request(QStringLiteral("GET"), QStringLiteral("/api/me"), {}, {}, l.cookie).status, 401);
    }

    void searchAsTheWindow_data()
    {
        // The rows give only the text, not how many calls should match. The expected result comes
        // from the window's own search on the same database, so the page has to treat spaces,
        // quotes, wildcards and backslashes just as the window does.
        QTest::addColumn<QString>("text");
        QTest::newRow("all") << QString();
        QTest::newRow("one word") << QStringLiteral("138");
        QTest::newRow("two words") << QStringLiteral("李娜 王芳");
        QTest::newRow("chinese") << QStringLiteral("张");
        QTest::newRow("none") << QStringLiteral("nothing-like-this");
        QTest::newRow("sql quote") << QStringLiteral("' OR '1'='1");
        QTest::newRow("sql comment") << QStringLiteral("1; DROP TABLE records; --");
        QTest::newRow("like wildcards") << QStringLiteral("% _");
        QTest::newRow("backslash") << QStringLiteral("\\");
    }
    void searchAsTheWindow()
    {
        QFETCH(QString, text);
        // Percent encoding turns the text into UTF-8 bytes, so 张 is sent as %E5%BC%A0 and the text
        // "% _" as %25%20_. Without it, a space or percent sign would change the request before
        // the search saw it.
        const Answer a = site->request(QStringLiteral("GET"),
                                       QStringLiteral("/api/calls?q=") + QString::fromLatin1(QUrl::toPercentEncoding(text)),
                                       {}, {}, listener.cookie);
        QCOMPARE(a.status, 200);
        // The window's own store on another connection: same count, same total line, the
        // same rows, newest first.
        RecordStore window(site->storeOptions());
        window.OpenStore();
        window.LoadMainResult(text);
        const QJsonObject j = a.json();
        QCOMPARE(j.value(QStringLiteral("count")).toInt(), window.RowCount());
        QCOMPARE(j.value(QStringLiteral("summary")).toString(), web::SummaryText(window.RowCount(), window.TotalDuration()));
        const QJsonArray rows = j.value(QStringLiteral("rows")).toArray();
        // No limit is sent, so this also needs the matches to fit into the page's default number
        // of rows. Keep that in mind before adding many calls ahead of this test.
        QCOMPARE(rows.size(), window.RowCount());
        // The window keeps its rows oldest first and the page sends newest first, so one side is
        // read backwards: with three rows, page row 0 is compared with window row 2.
        for (int i = 0; i < rows.size(); ++i)
            QCOMPARE(rows[i].toObject().value(QStringLiteral("id")).toInteger(),
                     window.Row(window.RowCount() - 1 - i)->Int(CallRow::rID));
        // The table is untouched by any text.
        RecordStore all(site->storeOptions());
        all.OpenStore();
        all.LoadMainResult(QString());
        // Three is what initTestCase added; the call from deleteIsForAdmins is already gone by
        // now.
        QVERIFY(all.RowCount() >= 3);
    }

    void paging()
    {
        // Seven calls from 15000000000 to 15000000006 share the name 页, which no other call has,
        // so the search finds exactly these.
        for (int i = 0; i < 7; ++i)
            site->addCall(QStringLiteral("1500000000%1").arg(i), QStringLiteral("页"), i + 1);
        site->server().callsChanged();
        // The query %E9%A1%B5 is 页. Newest first, the callers end in 6, 5, 4, 3, 2, 1, 0; skipping
        // two and taking three leaves 4, 3, 2. The count stays at 7 because it covers all matches,
        // not just the rows sent.
        const Answer a = site->request(QStringLiteral("GET"), QStringLiteral("/api/calls?q=%E9%A1%B5&offset=2&limit=3"),
                                       {}, {}, listener.cookie);
        QCOMPARE(a.status, 200);
        const QJsonArray rows = a.json().value(QStringLiteral("rows")).toArray();
        QCOMPARE(a.json().value(QStringLiteral("count")).toInt(), 7);
        QCOMPARE(rows.size(), 3);
        QCOMPARE(rows[0].toObject().value(QStringLiteral("caller")).toString(), QStringLiteral("15000000004"));
        QCOMPARE(rows[2].toObject().value(QStringLiteral("caller")).toString(), QStringLiteral("15000000002"));
        // Bad values are refused with 400, not pulled into range or replaced by a default. 1e3 is
        // in the list because a lenient number parser would read it as 1000.
        for (const char* bad : {"offset=-1", "limit=0", "limit=100000", "offset=x", "limit=1e3"})
            QCOMPARE(site->request(QStringLiteral("GET"), QStringLiteral("/api/calls?") + QLatin1String(bad), {}, {},
                                   listener.cookie).status,
                     400);
    }

    void ranges_data()
    {
        // Both ends of a byte range are inclusive and counted from 0, so the last byte of the 8044
        // byte file is 8043 and 4000-4999 is 1000 bytes. A range without a start counts from the
        // end: -44 begins at 8044 - 44 = 8000.
        QTest::addColumn<QByteArray>("range");
        QTest::addColumn<int>("status");
        QTest::addColumn<qint64>("from");
        QTest::addColumn<qint64>("length");
        QTest::addColumn<QByteArray>("contentRange");
        QTest::newRow("whole") << QByteArray() << 200 << 0LL << 8044LL << QByteArray();
        QTest::newRow("first bytes") << QByteArray("bytes=0-99") << 206 << 0LL << 100LL << QByteArray("bytes 0-99/8044");
        QTest::newRow("middle") << QByteArray("bytes=4000-4999") << 206 << 4000LL << 1000LL
                                << QByteArray("bytes 4000-4999/8044");
        QTest::newRow("to the end") << QByteArray("bytes=8000-") << 206 << 8000LL << 44LL
                                    << QByteArray("bytes 8000-8043/8044");
        QTest::newRow("last bytes") << QByteArray("bytes=-44") << 206 << 8000LL << 44LL
                                    << QByteArray("bytes 8000-8043/8044");
        // A start beyond the last byte cannot be met. The 416 answer still gives the full size, so
        // that a player can ask again with a valid range.
        QTest::newRow("past the end") << QByteArray("bytes=9000-") << 416 << 0LL << 0LL << QByteArray("bytes */8044");
        // HTTP lets a server ignore a Range header, so one that cannot be parsed gives the whole
        // file with 200 and not an error. A list of several ranges is handled the same way, which
        // avoids a multipart answer.
        QTest::newRow("garbage is ignored") << QByteArray("bytes=zz") << 200 << 0LL << 8044LL << QByteArray();
        QTest::newRow("several are ignored") << QByteArray("bytes=0-1,4-5") << 200 << 0LL << 8044LL << QByteArray();
    }
    void ranges()
    {
        QFETCH(QByteArray, range);
        QFETCH(int, status);
        QFETCH(qint64, from);
        QFETCH(qint64, length);
        QFETCH(QByteArray, contentRange);
        QStringList headers;
        // The whole row sends no Range header at all, which is different from sending an empty
        // one.
        if (!range.isEmpty())
            headers << QStringLiteral("Range: ") + QString::fromLatin1(range);
        const Answer a = site->request(QStringLiteral("GET"), QStringLiteral("/api/calls/%1/recording").arg(first), {},
                                       headers, listener.cookie);
        QCOMPARE(a.status, status);
        // For the 200 rows the expected value is empty: a full answer must not carry
        // Content-Range.
        QCOMPARE(a.header("content-range"), contentRange);
        if (status == 416)
            return;
        QCOMPARE(a.header("content-type"), QByteArray("audio/wav"));
        QCOMPARE(a.header("accept-ranges"), QByteArray("bytes"));
        // Wav builds the same bytes for the same size, so the slice can be compared with a freshly
        // made copy. This catches an offset that is wrong by one even when the length is right.
        QCOMPARE(a.body, Site::Wav(8044).mid(from, length));
    }

    void largeRecordingStreamsWhole()
    {
        // The size is 5242887 bytes, an odd number, so it is not a multiple of any even block size
        // and the last piece sent is a partial one. Losing or padding that tail would show in the
        // checks below.
        const int size = 5 * 1024 * 1024 + 7;
        const int64_t id = site->addCall(QStringLiteral("18800000000"), QStringLiteral("长"), 600, size);
        site->server().callsChanged();
        const Answer a = site->request(QStringLiteral("GET"), QStringLiteral("/api/calls/%1/recording").arg(id), {}, {},
                                       listener.cookie);
        QCOMPARE(a.status, 200);
        // The size is compared first, so a stream cut short is reported as two numbers before the
        // contents are compared.
        QCOMPARE(a.body.size(), size);
        QCOMPARE(a.body, Site::Wav(size));
    }

    void pathTricks_data()
    {
        // A route that is recognised but has an unusable id, name or parameter gives 400; a path
        // that leads nowhere, or a proper id without a call, gives 404. An encoded slash, %2F,
        // does not split the path, so the whole climbing text arrives as the id and is rejected
        // there.
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::newRow("dots in id") << QStringLiteral("/api/calls/..%2F..%2Fetc%2Fpasswd/recording") << 400;
        QTest::newRow("dots in path") << QStringLiteral("/api/calls/../../etc/passwd") << 404;
        QTest::newRow("encoded dots") << QStringLiteral("/api/calls/%2e%2e/recording") << 400;
        QTest::newRow("nul in id") << QStringLiteral("/api/calls/1%00/recording") << 400;
        QTest::newRow("negative id") << QStringLiteral("/api/calls/-1/recording") << 400;
        // The number is larger than a 64-bit integer can hold, about 9.2 times 10 to the 18th. It
        // must be refused, not wrapped or cut down to the id of some other call.
        QTest::newRow("huge id") << QStringLiteral("/api/calls/99999999999999999999999/recording") << 400;
        QTest::newRow("unknown id") << QStringLiteral("/api/calls/987654/recording") << 404;
        QTest::newRow("static escape") << QStringLiteral("/..%2F..%2Fetc%2Fpasswd") << 404;
        QTest::newRow("resource escape") << QStringLiteral("/%2E%2E/app.js") << 404;
        QTest::newRow("user name dots") << QStringLiteral("/api/users/..%2F..%2Fx/delete") << 400;
        QTest::newRow("stats date") << QStringLiteral("/api/stats?start=../../x&end=2026-01-01") << 400;
        QTest::newRow("stats direction") << QStringLiteral("/api/stats?start=2026-01-01&end=2026-01-01&direction=I'--") << 400;
    }
    void pathTricks()
    {
        QFETCH(QString, path);
        QFETCH(int, status);
        // Only the delete path is sent as POST. The requests carry an admin's cookie and token, so
        // neither role nor token can be the reason for the refusal and the path itself has to be
        // judged.
        const bool change = path.endsWith(QStringLiteral("/delete"));
        const Answer a = site->request(change ? QStringLiteral("POST") : QStringLiteral("GET"), path, {}, {},
                                       admin.cookie, admin.csrf);
        QCOMPARE(a.status, status);
        // A Unix password file normally has a line starting with root:, so this text in the body
        // would mean the file got out.
        QVERIFY(!a.body.contains("root:"));
    }

    // Rows that name files outside the recordings folder are never served, however they
    // get there (an old import, a hand-edited database).
    void recordingsOutsideTheFolder_data()
    {
        // RECORDINGS is a placeholder that the test replaces with the site's real recordings
        // folder.
        QTest::addColumn<QString>("where");
        QTest::newRow("system file") << QStringLiteral("/etc/passwd");
        // As plain text this path starts inside the folder, yet it resolves to the call database.
        // The check has to work on the resolved path, not on the stored text.
        QTest::newRow("climbing out") << QStringLiteral("RECORDINGS/2026-03-05/../../records.db");
        // The link itself lies inside the folder but points to a file outside, so removing the
        // dots from the path is not enough; links have to be followed before the place is judged.
        QTest::newRow("link out") << QStringLiteral("RECORDINGS/2026-03-05/link.wav");
        QTest::newRow("the folder itself") << QStringLiteral("RECORDINGS");
        // This folder's name begins with the full name of the recordings folder. Comparing
        // prefixes without the separator that follows would take it for being inside.
        QTest::newRow("beside the folder") << QStringLiteral("RECORDINGS-other/x.wav");
        QTest::newRow("empty") << QString();
    }
    void recordingsOutsideTheFolder()
    {
        QFETCH(QString, where);
        where.replace(QStringLiteral("RECORDINGS"), site->recordings());
        // This runs for each row although only one row uses the link. From the second row on the
        // link already exists and the call fails, which does no harm, so its result is not
        // checked.
        QFile::link(QStringLiteral("/etc/passwd"), site->recordings() + QStringLiteral("/2026-03-05/link.wav"));
        QDir().mkpath(site->recordings() + QStringLiteral("-other"));
        QFile other(site->recordings() + QStringLiteral("-other/x.wav"));
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.write("secret");
        other.close();
        const int64_t id = site->addCall(QStringLiteral("16600000000"), QStringLiteral("外"), 5, 0, where.isEmpty() ? QStringLiteral(" ") : where);
        site->server().callsChanged();
        // Listening and downloading are separate routes and both must refuse. The admin may use
        // either, so the 404 comes from the file's place and not from the role.
        for (const char* what : {"recording", "download"}) {
            const Answer a = site->request(QStringLiteral("GET"), QStringLiteral("/api/calls/%1/%2").arg(id).arg(QLatin1String(what)),
                                           {}, {}, admin.cookie);
            QCOMPARE(a.status, 404);
            // One mark for each kind of file that could leak: root: for the password file, secret
            // for the file beside the folder, and SQLite for the database, whose files begin with
            // that word.
            QVERIFY(!a.body.contains("root:") && !a.body.contains("secret") && !a.body.contains("SQLite"));
        }
        // Deleting such a call removes its row only.
        QCOMPARE(site->request(QStringLiteral("POST"), QStringLiteral("/api/calls/%1/delete").arg(id), {}, {},
                               admin.cookie, admin.csrf).status,
                 200);
        // The delete must not follow the stored path. These three files are what the rows above
        // point at, and they must survive even when the test runs with enough rights to remove
        // them.
        QVERIFY(QFileInfo::exists(QStringLiteral("/etc/passwd")));
        QVERIFY(QFileInfo::exists(site->folder() + QStringLiteral("/records.db")));
        QVERIFY(QFileInfo::exists(site->recordings() + QStringLiteral("-other/x.wav")));
    }

    void notesAndAudit()
    {
        const QString note = QStringLiteral("/api/calls/%1/note").arg(first);
        // The quote and the comment dashes would break an SQL statement put together as text. The
        // note has to come back character for character when it is read from the database below.
        QCOMPARE(site->request(QStringLiteral("POST"), note, Json({{QStringLiteral("remark"), QStringLiteral("已回访'; --")}}),
                               {}, supervisor.cookie, supervisor.csrf).status,
                 200);
        // A number in place of text is refused; it is not turned into the note "5".
        QCOMPARE(site->request(QStringLiteral("POST"), note, Json({{QStringLiteral("remark"), 5}}), {},
                               supervisor.cookie, supervisor.csrf).status,
                 400);
        QCOMPARE(site->request(QStringLiteral("POST"), QStringLiteral("/api/calls/987654/note"),
                               Json({{QStringLiteral("remark"), QStringLiteral("x")}}), {}, supervisor.cookie,
                               supervisor.csrf).status,
                 404);
        // Reading through a second store shows that the note reached the database and is not
        // merely held in the server's memory.
        RecordStore window(site->storeOptions());
        window.OpenStore();
        window.LoadMainResult(QString());
        QCOMPARE(window.Row(window.FindRow(first))->Text(CallRow::rRemark), QStringLiteral("已回访'; --"));
        // The page shows it too.
        const Answer list = site->request(QStringLiteral("GET"), QStringLiteral("/api/calls?q=%E5%B7%B2%E5%9B%9E%E8%AE%BF"),
                                          {}, {}, listener.cookie);
        QCOMPARE(list.json().value(QStringLiteral("count")).toInt(), 1);

        // Made right before the log is read so that it is the newest entry, which the page lists
        // first. A logged request placed between these two would break the checks on rows[0].
        site->request(QStringLiteral("GET"), QStringLiteral("/api/calls/%1/download").arg(first), {}, {}, supervisor.cookie);
        const Answer audit = site->request(QStringLiteral("GET"), QStringLiteral("/api/audit"), {}, {}, admin.cookie);
        QCOMPARE(audit.status, 200);
        const QJsonArray rows = audit.json().value(QStringLiteral("rows")).toArray();
        QVERIFY(rows.size() >= 4);
        const QJsonObject newest = rows[0].toObject();
        QCOMPARE(newest.value(QStringLiteral("action")).toString(), QStringLiteral("download"));
        QCOMPARE(newest.value(QStringLiteral("user")).toString(), QStringLiteral("sam"));
        QCOMPARE(newest.value(QStringLiteral("address")).toString(), QStringLiteral("127.0.0.1"));
        QCOMPARE(newest.value(QStringLiteral("id")).toInteger(), first);
        QStringList actions;
        for (const auto& r : rows)
            actions << r.toObject().value(QStringLiteral("action")).toString();
        // The delete and listen entries come from earlier tests; only the note and the download
        // are made here. If one is missing, the failure message names it.
        for (const char* a : {"listen", "download", "note", "delete"})
            QVERIFY2(actions.contains(QLatin1String(a)), a);
        // The file itself: time, user, address, action, rID.
        QFile f(site->folder() + QStringLiteral("/logs/audit.log"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        // The line break at the end is trimmed first, as otherwise the split would give an empty
        // last element and lines.last() would hold no fields. The file is written oldest first, so
        // its last line is the entry the page shows first.
        const QList<QByteArray> lines = f.readAll().trimmed().split('\n');
        QCOMPARE(lines.last().split('\t').size(), 5);
        QCOMPARE(lines.last().split('\t')[1], QByteArray("sam"));
        // A seek inside a recording is not another listen.
        const int before = int(lines.size());
        site->request(QStringLiteral("GET"), QStringLiteral("/api/calls/%1/recording").arg(first), {},
                      {QStringLiteral("Range: bytes=100-")}, listener.cookie);
        // The file is still open and was read to its end, so it has to be rewound to count all
        // lines again, including any added since.
        f.seek(0);
        QCOMPARE(int(f.readAll().trimmed().split('\n').size()), before);
    }

    void statisticsAndSms()
    {
        const Answer s = site->request(QStringLiteral("GET"), QStringLiteral("/api/stats?start=2026-03-01&end=2026-03-31&direction=I"),
                                       {}, {}, listener.cookie);
        QCOMPARE(s.status, 200);
        RecordStore window(site->storeOptions());
        window.OpenStore();
        // The page is compared with the window's own query for the same direction and dates. The
        // first rows are read directly below, so the period must contain at least one matching
        // call.
        const auto totals = window.QueryCallTotals(QStringLiteral("I"), QStringLiteral("2026-03-01"), 0, QStringLiteral("2026-03-31"));
        const QJsonArray rows = s.json().value(QStringLiteral("rows")).toArray();
        QCOMPARE(rows.size(), totals.size());
        QCOMPARE(rows[0].toObject().value(QStringLiteral("agent")).toString(), totals[0].first);
        QCOMPARE(rows[0].toObject().value(QStringLiteral("seconds")).toInteger(), totals[0].second);
        QVERIFY(rows[0].toObject().value(QStringLiteral("color")).toString().startsWith(u'#'));

        // Assigning here replaces the list of text messages that the page shows. The lines are in
        // log order, oldest first, with the result code in front and the message text last.
        site->sms() = {SmsLogLine{{QStringLiteral("0"), QStringLiteral("9.5"), QStringLiteral("2026-03-05"),
                                   QStringLiteral("10:00:00"), QStringLiteral("801"), QStringLiteral("13800000000"),
                                   QStringLiteral("<script>x</script>")}},
                       SmsLogLine{{QStringLiteral("abc"), QStringLiteral("9"), QStringLiteral("2026-03-05"),
                                   QStringLiteral("10:01:00"), QStringLiteral("801"), QStringLiteral("13800000001"),
                                   QStringLiteral("第二条")}}};
        const Answer m = site->request(QStringLiteral("GET"), QStringLiteral("/api/sms"), {}, {}, listener.cookie);
        QCOMPARE(m.status, 200);
        const QJsonArray sms = m.json().value(QStringLiteral("rows")).toArray();
        QCOMPARE(sms.size(), 2);
        // The page turns the order round, so the second line, sent at 10:01, comes first.
        QCOMPARE(sms[0].toObject().value(QStringLiteral("text")).toString(), QStringLiteral("第二条"));
        // A result that is not a number is passed on as it stands, while the 0 of the other line
        // is replaced by the same wording that SmsResultText gives.
        QCOMPARE(sms[0].toObject().value(QStringLiteral("result")).toString(), QStringLiteral("abc"));
        QCOMPARE(sms[1].toObject().value(QStringLiteral("result")).toString(), SmsResultText(0, BuildSmsResultTexts()));
    }

    void exportIsAWorkbook()
    {
        const Answer a = site->request(QStringLiteral("GET"), QStringLiteral("/api/calls/export.xlsx?q=138"), {}, {},
                                       supervisor.cookie);
        QCOMPARE(a.status, 200);
        // An xlsx file is a ZIP archive, and those begin with the letters PK.
        QVERIFY(a.body.startsWith("PK"));
        QTemporaryDir tmp;
        QFile f(tmp.filePath(QStringLiteral("x.xlsx")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(a.body);
        // Closing writes out what is still buffered; the Python process below would otherwise read
        // an incomplete file.
        f.close();
        // A separate library opens the workbook, so the test does not depend on the code that
        // wrote it. It needs openpyxl for the Python at this path. The script prints two lines:
        // the number of rows, then the heading of the fifth column.
        const QByteArray out = RunTurning(QStringLiteral("/usr/bin/python3"),
                                          {QStringLiteral("-c"),
                                           QStringLiteral("import openpyxl,sys\nws=openpyxl.load_workbook(sys.argv[1]).active\n"
                                                          "print(ws.max_row);print(ws.cell(1,5).value)"),
                                           f.fileName()});
        RecordStore window(site->storeOptions());
        window.OpenStore();
        window.LoadMainResult(QStringLiteral("138"));
        // The heading takes one row, so two matching calls give a sheet of three rows.
        QCOMPARE(QString::fromUtf8(out).split(u'\n').value(0).toInt(), window.RowCount() + 1);
        QCOMPARE(QString::fromUtf8(out).split(u'\n').value(1), QStringLiteral("主叫号码"));
    }

    void eventsTellOfNewCalls()
    {
        // The event stream stays open, so curl runs as a process of its own that can be read while
        // it is still going. The -N option stops curl from holding back output until a buffer is
        // full.
        QProcess curl;
        curl.start(QStringLiteral("curl"), {QStringLiteral("-sN"), QStringLiteral("--cacert"), site->certificate(),
                                            QStringLiteral("-H"),
                                            QStringLiteral("Cookie: __Host-korvel=") + QString::fromLatin1(listener.cookie),
                                            site->url(QStringLiteral("/api/events"))});
        QByteArray seen;
        // The macro repeats the expression while turning the event loop. Each try appends what has
        // arrived since, so a word split over two reads is still found. Waiting for retry: first
        // makes sure the stream is open before the call is added; otherwise the event could be
        // sent with nobody connected.
        QTRY_VERIFY_WITH_TIMEOUT((seen += curl.readAllStandardOutput()).contains("retry:"), 10000);
        site->addCall(QStringLiteral("17700000000"), QStringLiteral("新"), 3);
        site->server().callsChanged();
        QTRY_VERIFY_WITH_TIMEOUT((seen += curl.readAllStandardOutput()).contains("event: calls"), 10000);
        // The stream does not end by itself, so curl has to be stopped before the QProcess is
        // destroyed.
        curl.kill();
        curl.waitForFinished();
        // Without a session, no stream.
        QCOMPARE(site->request(QStringLiteral("GET"), QStringLiteral("/api/events")).status, 401);
    }

    // config.ini decides whether the page is served: WebPort present, a usable certificate.
    void startFromConfig_data()
    {
        // PORT is replaced with a free port number by the test. The certificate names are relative
        // and belong to files the test makes in its temporary folder: web is valid, old has
        // expired, and gone.crt is never made.
        QTest::addColumn<QString>("lines");
        QTest::addColumn<QString>("outcome"); // "none", "listens", or a piece of the error
        // Without WebPort there is no page and no error, even when a certificate is named. An
        // empty WebPort, the last row, is a mistake in the file and is reported.
        QTest::newRow("no WebPort") << "UserName=agent\nTlsCertificate=web.crt\nTlsKey=web.key" << "none";
        QTest::newRow("served") << "WebPort=PORT\nTlsCertificate=web.crt\nTlsKey=web.key" << "listens";
        QTest::newRow("any case") << "webport=PORT\nTlsCertificate=web.crt\nTlsKey=web.key" << "listens";
        QTest::newRow("no certificate") << "WebPort=PORT" << "没有TLS证书";
        QTest::newRow("no key") << "WebPort=PORT\nTlsCertificate=web.crt" << "没有TLS证书";
        QTest::newRow("missing file") << "WebPort=PORT\nTlsCertificate=gone.crt\nTlsKey=web.key" << "cannot read the certificate file";
        QTest::newRow("expired") << "WebPort=PORT\nTlsCertificate=old.crt\nTlsKey=old.key" << "has expired";
        QTest::newRow("key of another") << "WebPort=PORT\nTlsCertificate=web.crt\nTlsKey=old.key" << "does not match";
        QTest::newRow("not a port") << "WebPort=https\nTlsCertificate=web.crt\nTlsKey=web.key" << "WebPort";
        QTest::newRow("port zero") << "WebPort=0\nTlsCertificate=web.crt\nTlsKey=web.key" << "WebPort";
        // Ports are 16-bit numbers, so the highest is 65535; 70000 must be refused, not wrapped to
        // 4464.
        QTest::newRow("port too big") << "WebPort=70000\nTlsCertificate=web.crt\nTlsKey=web.key" << "WebPort";
        QTest::newRow("empty port") << "WebPort=\nTlsCertificate=web.crt\nTlsKey=web.key" << "WebPort";
    }
    void startFromConfig()
    {
        QFETCH(QString, lines);
        QFETCH(QString, outcome);
        QTcpServer probe; // a port free a moment ago
        // Port 0 lets the system choose a free port. The probe has to be closed again before
        // StartWebPage, which must listen on that same number.
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        lines.replace(QStringLiteral("PORT"), QString::number(probe.serverPort()));
        probe.close();
        // Declared ahead of the server, so the folder with the certificate and database is removed
        // only after the server is gone.
        QTemporaryDir dir;
        ftptest::CertFiles good, old;
        // The two numbers are seconds from now: this certificate is valid from a minute ago until
        // a day ahead, the next one from a day ago until a minute ago. Starting a minute back
        // keeps the good one from counting as not yet valid.
        QVERIFY(ftptest::MakeCertificate(dir.path().toStdString(), "web", -60, 86400, good));
        QVERIFY(ftptest::MakeCertificate(dir.path().toStdString(), "old", -86400, -60, old));
        web::WebCore core;
        core.storeOptions.databasePath = dir.filePath(QStringLiteral("records.db"));
        try {
            const auto server = web::StartWebPage(lines.split(u'\n'), dir.path(), core);
            if (outcome == u"none") {
                QVERIFY(!server);
                return;
            }
            // A row that expects an error gets here only if nothing was thrown, and then fails
            // because its outcome is not "listens".
            QCOMPARE(outcome, QStringLiteral("listens"));
            QVERIFY(server && server->port() != 0);
        } catch (const KorvelError& e) {
            QVERIFY2(e.message().contains(outcome), qPrintable(e.message()));
            // The errors share one opening, so whoever reads the message learns first that the
            // page is not running and then why.
            QVERIFY(e.message().startsWith(QStringLiteral("网页未开启")));
        }
    }

    // On a server of its own: it locks out the loopback address.
    void loginBudget()
    {
        Site fresh;
        QVERIFY(fresh.start());
        fresh.server().users().add(QStringLiteral("lena"), web::Role::Listener, kPassword);
        // Five wrong guesses are still answered with 401. The sixth attempt, with the right
        // password, gets 429, so the lock is decided before the password counts.
        for (int i = 0; i < 5; ++i)
            QCOMPARE(fresh.login(QStringLiteral("lena"), QStringLiteral("guess %1").arg(i)).status, 401);
        // Locked: even the right password is refused without being checked.
        QCOMPARE(fresh.login(QStringLiteral("lena"), kPassword).status, 429);
    }
};

// The test needs an event loop for the server, its sockets and the curl processes but no windows,
// so it also runs on a machine without a display. The include that follows brings in the moc
// output, which is needed because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestWebServer)
#include "test_web_server.moc"
