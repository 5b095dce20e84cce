#pragma once
// The intake log on disk: every entry appended, in the order given, to the file of the
// day it was produced, "<folder>/YYYY-MM-DD.log", UTF-8 and exactly as formatted (CR LF
// line breaks included). The window shows only the most recent entries; these files
// keep all of them. Files of days older than the retention are removed when a day's
// file is first opened; other files in the folder are never touched.

#include <QDate>
#include <QString>

class DailyLog {
public:
    // folder is resolved against the working directory when the first file is opened.
    explicit DailyLog(QString folder = QStringLiteral("logs"), int keepDays = 30);
    ~DailyLog();
    DailyLog(const DailyLog&) = delete;
    DailyLog& operator=(const DailyLog&) = delete;

    // Appends entry to the file of day. Returns false, with the reason in error, when
    // it could not be written whole.
    bool Append(const QDate& day, const QString& entry, QString* error = nullptr);
    // Removes the day files older than keepDays before today (today's file and those of
    // the keepDays - 1 days before it stay).
    void RemoveOld(const QDate& today) const;

    QString FilePath(const QDate& day) const;
    QString Folder() const;

private:
    bool Open(const QDate& day, QString* error);

    QString folder_;
    int keepDays_;
    QDate day_;   // the day of the open file
    int fd_ = -1;
};
