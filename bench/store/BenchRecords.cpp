/*
 * Builds the call database that the benchmarks share and makes copies of it. EnsureRecordsDb
 * writes the rows straight through SQLite into a .part file, lets a RecordStore open that file to
 * add its indexes, then has CopyRecordsDb put the result at the final path. The rows come from one
 * seeded generator, so the order of the random draws is part of the data. SQLite failures are
 * thrown as std::runtime_error with the library's message.
 */
#include "BenchRecords.h"

#include "store/RecordStore.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

namespace {

// Accepts the success codes of exec, prepare and step alike. The message belongs to the latest
// call on db, so check each result before making another call.
void Check(int rc, sqlite3* db, const char* what)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

// The order matters: the surname index is the smaller of two draws, so early entries are common
// (the first about 6.6 % of rows) and late ones rare (the last about 0.1 %). The generator's draw
// limits are written as numbers and must follow the sizes of these tables.
const std::array<const char*, 30> kSurnames = {"王", "李", "张", "刘", "陈", "杨", "黄", "赵", "吴", "周",
                                               "徐", "孙", "马", "朱", "胡", "郭", "何", "高", "林", "罗",
                                               "郑", "梁", "谢", "宋", "唐", "许", "韩", "冯", "邓", "曹"};
const std::array<const char*, 60> kGiven = {
    "伟", "芳", "娜", "敏", "静", "丽", "强", "磊", "军", "洋", "勇", "艳", "杰", "娟", "涛",
    "明", "超", "秀", "霞", "平", "刚", "桂", "英", "华", "玉", "萍", "红", "鹏", "辉", "建",
    "文", "斌", "宇", "浩", "凯", "健", "俊", "帆", "帅", "旭", "宁", "龙", "林", "欢", "佳",
    "阳", "晨", "博", "雪", "琳", "晶", "颖", "倩", "婷", "慧", "莉", "鑫", "波", "峰", "亮"};
const std::array<const char*, 12> kNotes = {"意向客户", "已成交", "不需要", "回访", "空号", "下周再联系",
                                            "需要报价", "老客户", "投诉", "已发资料", "关机", "约见面"};
const std::array<int, 34> kMobilePrefixes = {130, 131, 132, 133, 134, 135, 136, 137, 138, 139, 150, 151,
                                             152, 153, 155, 156, 157, 158, 159, 166, 176, 177, 178, 180,
                                             181, 182, 183, 184, 185, 186, 187, 188, 189, 199};

} // namespace

QString DefaultRecordsPath()
{
    const QByteArray env = qgetenv("KORVEL_BENCH_RECORDS");
    if (!env.isEmpty())
        return QString::fromLocal8Bit(env);
    return QStringLiteral(KORVEL_BENCH_DATA_DIR "/records-1m.db");
}

void EnsureRecordsDb(const QString& path, int64_t rows)
{
    // Only existence is tested, not the row count or contents. After changing the generator,
    // delete the cached file or the old rows stay in use.
    if (QFileInfo::exists(path))
        return;
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QString tmp = path + QStringLiteral(".part");
    // A leftover -wal file must go as well, or SQLite could take it for the log of the new
    // database.
    for (const char* suffix : {"", "-wal", "-shm"})
        QFile::remove(tmp + QLatin1String(suffix));
    std::fprintf(stderr, "generating %lld calls into %s ...\n", static_cast<long long>(rows), qPrintable(path));
    QElapsedTimer timer;
    timer.start();

    sqlite3* db = nullptr;
    // Without journal or syncing a crash can ruin the file, which is acceptable for a .part file
    // that the next run deletes. The BEGIN puts all inserts in one transaction; a commit for each
    // row would be far slower.
    Check(sqlite3_open(tmp.toUtf8().constData(), &db), db, "open");
    // Only the table, as a database made elsewhere would have it; the store adds the
    // rest when it opens the file.
    Check(sqlite3_exec(db,
                       "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
                       "CREATE TABLE records (rID INTEGER PRIMARY KEY, rDate VARCHAR(10), rTime VARCHAR(8), "
                       "rDirection VARCHAR(1), rCaller VARCHAR(64), rCalled VARCHAR(64), rName VARCHAR(255), "
                       "rLength INTEGER, rPath VARCHAR(1024), rRemark VARCHAR(1024), rMyNumber VARCHAR(64));"
                       "BEGIN;",
                       nullptr, nullptr, nullptr),
          db, "create");
    sqlite3_stmt* st = nullptr;
    // No column list is given, so the eleven binds below must follow the order of CREATE TABLE.
    Check(sqlite3_prepare_v2(db, "INSERT INTO records VALUES (?,?,?,?,?,?,?,?,?,?,?)", -1, &st, nullptr), db,
          "prepare");

    // Adding, removing or moving a single draw changes every row after it.
    std::mt19937_64 rng(20260315);
    auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::vector<std::string> agents;
    // Adding 10000 and cutting the leading 1 pads to four digits: a = 3 gives 10111, then 0111, so
    // the seat is 07558660111.
    for (int a = 0; a < 50; ++a)
        agents.push_back("0755866" + std::to_string(10000 + a * 37).substr(1));
    const int kDays = 365;
    // Rounded up so that the day stays below 365: a million rows give 2740 a day, and the last row
    // falls on day 364.
    const int64_t perDay = (rows + kDays - 1) / kDays;
    std::exponential_distribution<double> talk(1.0 / 110.0);

    int64_t id = 1;
    for (int64_t n = 0; n < rows; ++n) {
        id += (uni(0, 199) == 0) ? 2 : 1; // about one number in 200 deleted since
        const int day = int(n / perDay);
        const int y = 2025 + (day + 349) / 365; // 2025-12-16 .. 2026-12-15
        // Day 0 becomes day 349 of 2025. Taking off the 334 days up to November leaves 15, which
        // is December 16. Neither year is a leap year, so February has 28 days.
        const int doy = (day + 349) % 365;
        static const int mdays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        int m = 0, dd = doy;
        while (dd >= mdays[m]) {
            dd -= mdays[m];
            ++m;
        }
        char date[48], time[48];
        std::snprintf(date, sizeof date, "%04d-%02d-%02d", y, m + 1, dd + 1);
        // Spreads the day's calls over nine hours from 09:00. At 2740 a day they lie about 12
        // seconds apart, less than the random 0 to 20 added, so a higher rID can have a slightly
        // earlier time.
        const int sec = 9 * 3600 + int((n % perDay) * (9 * 3600) / perDay) + uni(0, 20);
        std::snprintf(time, sizeof time, "%02d:%02d:%02d", sec / 3600, sec / 60 % 60, sec % 60);
        const bool in = uni(0, 9) < 3;
        const std::string& agent = agents[size_t(uni(0, 49))];
        char mobile[48];
        std::snprintf(mobile, sizeof mobile, "%d%08d", kMobilePrefixes[size_t(uni(0, 33))], uni(0, 99999999));
        // One customer in ten gets a landline; the mobile number is drawn in either case.
        std::string customer = uni(0, 9) == 0 ? "0755" + std::to_string(uni(20000000, 89999999)) : mobile;
        std::string name = std::string(kSurnames[size_t(std::min(uni(0, 29), uni(0, 29)))]) + kGiven[size_t(uni(0, 59))];
        if (uni(0, 1))
            name += kGiven[size_t(uni(0, 59))];
        std::string remark;
        if (uni(0, 9) == 0)
            remark = kNotes[size_t(uni(0, 11))];
        if (uni(0, 49) == 0)
            remark += "，另一号码" + std::string(kMobilePrefixes[size_t(uni(0, 33))] == 138 ? "138" : "139")
                      + std::to_string(uni(10000000, 99999999));
        // Talk time averages about 110 seconds; fractions are cut, so just under 1 % of calls have
        // length 0.
        const int length = std::min(3600, int(talk(rng)));
        const std::string caller = in ? customer : agent;
        const std::string called = in ? agent : customer;
        char hms[48];
        std::snprintf(hms, sizeof hms, "%02d_%02d_%02d", sec / 3600, sec / 60 % 60, sec % 60);
        const std::string file = std::string(date) + "&" + hms + "&" + (in ? "I" : "O") + "&" + caller + "&" + called
                                 + "&" + name + "&" + std::to_string(length) + ".wav";
        const std::string filePath = std::string("/srv/korvel/recordings/") + date + "/" + file;

        // Bindings outlive sqlite3_reset, hence SQLITE_TRANSIENT, which makes SQLite copy the text
        // of these per-row locals. Every parameter is bound again for each row, so nothing carries
        // over.
        sqlite3_bind_int64(st, 1, id);
        sqlite3_bind_text(st, 2, date, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 3, time, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 4, in ? "I" : "O", -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 5, caller.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 6, called.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 7, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 8, length);
        sqlite3_bind_text(st, 9, filePath.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 10, remark.c_str(), -1, SQLITE_TRANSIENT);
        // The seat's own number, whichever side of the call it is on.
        sqlite3_bind_text(st, 11, agent.c_str(), -1, SQLITE_TRANSIENT);
        Check(sqlite3_step(st), db, "insert");
        sqlite3_reset(st);
    }
    // Must come before the close: sqlite3_close refuses a connection that still has a statement.
    sqlite3_finalize(st);
    Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    sqlite3_close(db);
    std::fprintf(stderr, "  rows written in %.1f s; the store builds its indexes ...\n", timer.elapsed() / 1000.0);
    timer.restart();
    {
        // The inner scope ends the store's life before its file is copied and deleted.
        RecordStore::Options o;
        o.databasePath = tmp;
        RecordStore store(o);
        store.OpenStore();
        if (!store.HasTextIndex())
            throw std::runtime_error("the store did not build its text index");
    }
    std::fprintf(stderr, "  first open (indexes and text index) took %.1f s\n", timer.elapsed() / 1000.0);
    CopyRecordsDb(tmp, path);
    for (const char* suffix : {"", "-wal", "-shm"})
        QFile::remove(tmp + QLatin1String(suffix));
}

// Replaces dst, so src and dst must differ: the old dst is deleted before src is opened.
void CopyRecordsDb(const QString& src, const QString& dst)
{
    for (const char* suffix : {"", "-wal", "-shm"})
        QFile::remove(dst + QLatin1String(suffix));
    // The library's page copy: includes what still sits in a WAL file.
    sqlite3* from = nullptr;
    sqlite3* to = nullptr;
    Check(sqlite3_open_v2(src.toUtf8().constData(), &from, SQLITE_OPEN_READONLY, nullptr), from, "open source");
    Check(sqlite3_open(dst.toUtf8().constData(), &to), to, "open copy");
    sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main");
    // A failed init leaves its error on the destination connection, and the text must be taken
    // before that is closed.
    if (!b) {
        const std::string msg = sqlite3_errmsg(to);
        sqlite3_close(from);
        sqlite3_close(to);
        throw std::runtime_error("copy: " + msg);
    }
    // -1 copies all pages in one step. There is no retry, so a busy or locked database ends in the
    // exception below.
    const int rc = sqlite3_backup_step(b, -1);
    sqlite3_backup_finish(b);
    const std::string msg = sqlite3_errmsg(to);
    sqlite3_close(from);
    sqlite3_close(to);
    if (rc != SQLITE_DONE)
        throw std::runtime_error("copy: " + msg);
}

} // namespace bench
