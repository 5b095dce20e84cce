#pragma once
// Shared set-up of the recording browser tests: a fresh working folder with a real
// records.db, recordings as real files, a browser window on the offscreen platform,
// message boxes captured instead of shown.

#include "ui/Seams.h"
#include "ui/unithistory.h"

#include <QDir>
#include <QFile>
#include <QMenu>
#include <QHeaderView>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QVariant>
#include <memory>

class CapturingSeams : public UiSeams {
public:
    QStringList messages;  // notices and errors
    QStringList questions; // yes/no questions, answered with answer
    QMessageBox::StandardButton answer = QMessageBox::Yes;
    QMessageBox::StandardButton MessageBox(QWidget*, QMessageBox::Icon, const QString&, const QString& text,
                                           QMessageBox::StandardButtons buttons) override
    {
        if (buttons.testFlag(QMessageBox::Yes)) {
            questions.append(text);
            return answer;
        }
        messages.append(text);
        return QMessageBox::Ok;
    }
};

struct Row {
    QString direction;
    QString caller;
    QString called;
    QString name;
    int length = 0;
    QString remark;
    bool withFile = true; // create the recording file
};

class HistoryFixture {
public:
    HistoryFixture()
    {
        Q_ASSERT(dir.isValid());
        QDir::setCurrent(dir.path());
        SetSeams(&seams);
    }
    ~HistoryFixture()
    {
        form.reset();
        SetSeams(nullptr);
        QSqlDatabase::removeDatabase(QStringLiteral("fixture-check"));
    }

    QString RecordingPath(int n) const { return dir.filePath(QStringLiteral("rec%1.wav").arg(n)); }

    TCall Call(const Row& r, int n) const
    {
        TCall c;
        c.Direction = r.direction;
        c.Date = QStringLiteral("2026-12-15");
        c.Time = QStringLiteral("10:%1:00").arg(n % 60, 2, 10, QLatin1Char('0'));
        c.Caller = r.caller;
        c.Called = r.called;
        c.Name = r.name;
        c.Path = RecordingPath(n);
        c.Remark = r.remark;
        c.Length = r.length;
        c.MyNumber = r.direction == QLatin1String("I") ? r.called : r.caller;
        return c;
    }

    // Opens a browser window on the folder's records.db (created empty) and adds rows
    // through the same path uploads take.
    TFormHistory& Open(const QList<Row>& rows = {}, QSize size = QSize(1000, 600))
    {
        form = std::make_unique<TFormHistory>(NewStore());
        form->resize(size);
        form->show();
        if (!QTest::qWaitForWindowExposed(form.get()))
            qFatal("window not exposed");
        form->OpenStore();
        int n = 0;
        for (const Row& r : rows) {
            const TCall c = Call(r, n);
            if (r.withFile)
                Touch(c.Path);
            form->AddCall(c);
            ++n;
        }
        form->ReloadIfStale(); // the list as the next pass of the event loop shows it
        return *form;
    }

    static void Touch(const QString& path)
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            qFatal("cannot create %s", qPrintable(path));
        f.write("RIFF");
    }

    // A second, independent connection to records.db, for checking what is stored and
    // for planting triggers that make statements fail.
    QSqlDatabase Db()
    {
        const QString name = QStringLiteral("fixture-check");
        if (!QSqlDatabase::contains(name)) {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(dir.filePath(QStringLiteral("records.db")));
            if (!db.open())
                qFatal("cannot open records.db");
        }
        return QSqlDatabase::database(name);
    }
    void Exec(const QString& sql)
    {
        QSqlQuery q(Db());
        if (!q.exec(sql))
            qFatal("%s: %s", qPrintable(sql), qPrintable(q.lastError().text()));
    }
    QVariant Value(const QString& sql)
    {
        QSqlQuery q(Db());
        if (!q.exec(sql) || !q.next())
            return {};
        return q.value(0);
    }
    QList<int> Ids()
    {
        QList<int> ids;
        QSqlQuery q(Db());
        q.exec(QStringLiteral("select rID from records order by rID"));
        while (q.next())
            ids.append(q.value(0).toInt());
        return ids;
    }

    // Item positions the list shows selected.
    static QList<int> Shown(const TFormHistory& f)
    {
        QList<int> rows;
        for (const QModelIndex& i : f.ListView1->selectionModel()->selectedRows())
            rows.append(i.row());
        std::sort(rows.begin(), rows.end());
        return rows;
    }

    // The centre of item's second cell; for -1 a point in the empty area below the items.
    static QPoint ItemPoint(const TFormHistory& f, int item)
    {
        if (item >= 0)
            return f.ListView1->visualRect(f.ListView1->model()->index(item, 1)).center();
        const int last = f.ListView1->model()->rowCount() - 1;
        const int bottom = last >= 0 ? f.ListView1->rowViewportPosition(last) + f.ListView1->rowHeight(last) : 0;
        return QPoint(40, bottom + 12);
    }

    // A real mouse click (press and release) on item (-1: the empty area below the items).
    static void Click(TFormHistory& f, int item, Qt::MouseButton button = Qt::LeftButton,
                      Qt::KeyboardModifiers mods = Qt::NoModifier)
    {
        QTest::mouseClick(f.ListView1->viewport(), button, mods, ItemPoint(f, item));
        if (f.PopupMenu1->isVisible())
            f.PopupMenu1->hide();
    }

    // A fresh store for a new window (any window before it goes first); the window
    // shows it, the fixture owns it, as the server core owns the program's.
    RecordStore& NewStore()
    {
        form.reset();
        store = std::make_unique<RecordStore>();
        return *store;
    }

    QTemporaryDir dir;
    CapturingSeams seams;
    std::unique_ptr<RecordStore> store;
    std::unique_ptr<TFormHistory> form;
};
