#include "export/ListExport.h"

#include "common/Error.h"
#include "common/Text.h"
#include "export/CallSheet.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>
#include <QThread>
#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

namespace {

// Rows read per statement: large enough that reading costs little beside writing.
constexpr size_t kBlockRows = 2048;

constexpr std::array<CallRow::Column, 9> kColumns{CallRow::rID,     CallRow::rDate, CallRow::rTime,
                                                  CallRow::rDirection, CallRow::rCaller, CallRow::rCalled,
                                                  CallRow::rName,   CallRow::rLength, CallRow::rRemark};

// A file beside target that becomes target when the export is done.
class TemporaryTarget {
public:
    explicit TemporaryTarget(const QString& target) : target_(target)
    {
        const QFileInfo info(target);
        QTemporaryFile file(info.absoluteDir().filePath(QStringLiteral(".") + info.fileName()
                                                         + QStringLiteral(".XXXXXX.part")));
        file.setAutoRemove(false);
        if (!file.open())
            throw KorvelError(QStringLiteral("Unable to create file \"%1\": %2").arg(target, file.errorString()));
        path_ = temporary_ = file.fileName();
    }
    ~TemporaryTarget()
    {
        if (!path_.isEmpty())
            QFile::remove(path_);
    }
    TemporaryTarget(const TemporaryTarget&) = delete;
    TemporaryTarget& operator=(const TemporaryTarget&) = delete;

    const QString& Path() const { return path_; }
    // Gives the file the target's name, replacing a file of that name in one step.
    void Commit()
    {
        if (std::rename(QFile::encodeName(path_).constData(), QFile::encodeName(target_).constData()) != 0)
            throw KorvelError(QStringLiteral("Unable to create file \"%1\": %2")
                                  .arg(target_, QString::fromLocal8Bit(std::strerror(errno))));
        path_.clear();
    }
    // Errors name the file the operator chose, not the temporary one.
    QString Named(QString message) const { return message.replace(temporary_, target_); }

private:
    QString target_;
    QString path_;      // the temporary file while it is there
    QString temporary_; // its name
};

} // namespace

const std::vector<QString>& ListExportHeaders()
{
    static const std::vector<QString> headers{
        QStringLiteral("ID"),       QStringLiteral("日期"),     QStringLiteral("时间"),
        QStringLiteral("方向"),     QStringLiteral("主叫号码"), QStringLiteral("被叫号码"),
        QStringLiteral("姓名"),     QStringLiteral("长度"),     QStringLiteral("备注")};
    return headers;
}

namespace {

// The rows of an export, read on a thread of their own (with a connection of their own,
// in one read transaction) while the calling thread writes the file: reading and
// writing each take about half the work, and a machine has more than one core. At most
// kAhead blocks wait, so memory stays bounded whatever the number of rows.
class RowReader {
public:
    static constexpr size_t kAhead = 2;

    RowReader(RecordStore::Options options, const std::vector<int64_t>& keys)
    {
        static std::atomic<int> serial{0};
        options.connectionName = QStringLiteral("korvel-list-export-%1").arg(++serial);
        thread_ = std::thread([this, options, &keys] { Run(options, keys); });
    }
    ~RowReader()
    {
        Stop();
        thread_.join();
    }
    RowReader(const RowReader&) = delete;
    RowReader& operator=(const RowReader&) = delete;

    // Waits until the store is open and its state taken; throws why it could not be.
    void WaitOpen()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return opened_ || done_; });
        if (!opened_ && error_)
            std::rethrow_exception(error_);
    }
    // The next block into rows; false at the end. Throws what stopped the reading.
    bool Next(std::vector<CallRow>& rows)
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !blocks_.empty() || done_; });
        if (blocks_.empty()) {
            if (error_)
                std::rethrow_exception(error_);
            return false;
        }
        rows = std::move(blocks_.front());
        blocks_.pop_front();
        changed_.notify_all();
        return true;
    }
    void Stop()
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        changed_.notify_all();
    }

private:
    void Run(const RecordStore::Options& options, const std::vector<int64_t>& keys)
    {
        try {
            RecordStore store(options);
            store.AfterConnect = [] {}; // no list: only the rows asked for are read
            store.OpenStore();
            store.ReadRowsAsOfNow(keys, kBlockRows, [this](std::vector<CallRow>& rows) {
                std::unique_lock lock(mutex_);
                opened_ = true; // the first block is read inside the transaction
                changed_.wait(lock, [this] { return stop_ || blocks_.size() < kAhead; });
                if (stop_)
                    return false;
                blocks_.push_back(std::move(rows));
                changed_.notify_all();
                return true;
            });
        } catch (...) {
            std::lock_guard lock(mutex_);
            error_ = std::current_exception();
        }
        std::lock_guard lock(mutex_);
        done_ = true;
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<CallRow>> blocks_;
    bool opened_ = false, done_ = false, stop_ = false;
    std::exception_ptr error_;
    std::thread thread_;
};

} // namespace

ListExportResult RunListExport(const ListExportRequest& request, const std::atomic<bool>& cancel,
                               const std::function<void(int percent)>& progress, const std::function<void()>& closing)
{
    ListExportResult result;
    std::optional<TemporaryTarget> target;
    int shown = -1;
    auto show = [&](int percent) {
        if (percent != shown && progress)
            progress(shown = percent);
    };
    try {
        show(0);
        // The store first: when it cannot be read, no file is made.
        RowReader reader(request.store, request.keys);
        reader.WaitOpen();
        target.emplace(request.fileName);
        auto sheet = std::make_unique<CallSheet>(target->Path(), request.workbook);
        const std::vector<QString>& headers = ListExportHeaders();
        for (uint16_t col = 0; col < headers.size(); ++col)
            sheet->Cell(col, 0, headers[col]);
        const int64_t total = int64_t(request.keys.size());
        int64_t handled = 0; // keys done, for the bar
        int64_t blocks = 0;
        bool stopped = false;
        try {
            std::vector<CallRow> rows;
            while (!stopped && reader.Next(rows)) {
                for (const CallRow& row : rows) {
                    show(int(handled * 100 / std::max<int64_t>(total, 1)));
                    ++handled;
                    ++result.rows;
                    const uint32_t r = static_cast<uint32_t>(result.rows);
                    for (uint16_t col = 0; col < kColumns.size(); ++col) {
                        const QString& value = row.Text(kColumns[col]);
                        sheet->Cell(col, r, kColumns[col] == CallRow::rLength ? DurationText(value) : value);
                    }
                }
                // Keys whose call is gone count as handled too.
                handled = std::max(handled, std::min(total, ++blocks * int64_t(kBlockRows)));
                stopped = cancel.load();
            }
        } catch (...) {
            // The rows so far stay in the file, which takes the target's name.
            result.cutCells = sheet->CutCells();
            result.replacedChars = sheet->ReplacedCharacters();
            sheet.reset();
            target->Commit();
            throw;
        }
        reader.Stop();
        result.cutCells = sheet->CutCells();
        result.replacedChars = sheet->ReplacedCharacters();
        if (stopped || cancel.load()) {
            sheet.reset();
            result.status = ListExportResult::Cancelled;
            return result; // the temporary file goes with target
        }
        if (closing)
            closing();
        sheet->Finish();
        sheet.reset();
        target->Commit();
        show(100);
        result.status = ListExportResult::Done;
    } catch (const std::exception& e) {
        result.status = ListExportResult::Failed;
        result.error = target ? target->Named(ErrorMessage(e)) : ErrorMessage(e);
    }
    return result;
}

ListExportJob::ListExportJob(ListExportRequest request, QObject* parent)
    : QObject(parent), request_(std::move(request))
{
}

ListExportJob::~ListExportJob()
{
    cancel_ = true;
    if (thread_) {
        thread_->wait();
        delete thread_;
    }
}

void ListExportJob::Start()
{
    if (running_ || thread_)
        return;
    running_ = true;
    thread_ = QThread::create([this] {
        ListExportResult result = RunListExport(
            request_, cancel_, [this](int percent) { emit Progress(percent); }, [this] { emit Closing(); });
        // Handed over on the job's own thread, where Finished is emitted.
        QMetaObject::invokeMethod(
            this,
            [this, result] {
                result_ = result;
                running_ = false;
                emit Finished();
            },
            Qt::QueuedConnection);
    });
    thread_->setObjectName(QStringLiteral("list export"));
    thread_->start();
}

void ListExportJob::Cancel()
{
    cancel_ = true;
}
