#include "ui/FileDialogs.h"

#include "ui/LocalSettings.h"

#include <QAbstractFileIconProvider>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QSortFilterProxyModel>
#include <QStandardPaths>
#include <QStyle>
#include <QTemporaryDir>

namespace {

const QString kFolderKey = QStringLiteral("Dialogs/LastFolder");

// Icons and type texts from the name alone: the standard provider asks the MIME
// database, which opens a file whose name does not settle its type.
class NameOnlyIconProvider final : public QAbstractFileIconProvider {
public:
    QIcon icon(IconType type) const override
    {
        QStyle* style = QApplication::style();
        switch (type) {
        case Folder:
            return style->standardIcon(QStyle::SP_DirIcon);
        case Drive:
            return style->standardIcon(QStyle::SP_DriveHDIcon);
        case Computer:
            return style->standardIcon(QStyle::SP_ComputerIcon);
        case Trashcan:
            return style->standardIcon(QStyle::SP_TrashIcon);
        default:
            return style->standardIcon(QStyle::SP_FileIcon);
        }
    }
    QIcon icon(const QFileInfo& info) const override { return icon(info.isDir() ? Folder : File); }
    QString type(const QFileInfo& info) const override
    {
        if (info.isDir())
            return QStringLiteral("文件夹");
        const QMimeType mime = mimes_.mimeTypeForFile(info.fileName(), QMimeDatabase::MatchExtension);
        return mime.isDefault() ? QStringLiteral("文件") : mime.comment();
    }

private:
    QMimeDatabase mimes_;
};

// Hides the store's files from the list.
class HideStoreFiles final : public QSortFilterProxyModel {
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;

protected:
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override
    {
        const QModelIndex index = sourceModel()->index(row, 0, parent);
        return DialogListsFile(index.data(Qt::DisplayRole).toString());
    }
};

} // namespace

bool DialogListsFile(const QString& fileName)
{
    static const QStringList hidden = {QStringLiteral("records.db"), QStringLiteral("records.db-wal"),
                                       QStringLiteral("records.db-shm"), QStringLiteral("records.db-journal")};
    return !hidden.contains(fileName, Qt::CaseInsensitive);
}

std::unique_ptr<QFileDialog> MakeFileDialog(QWidget* parent, QFileDialog::FileMode mode, const QString& folder)
{
    // The dialog starts listing its first folder while it is being built, still with
    // the standard provider; that first folder is an empty one of its own, and the
    // folder asked for is opened only once the name-only provider is in place.
    const QTemporaryDir empty;
    auto dialog = std::make_unique<QFileDialog>(parent, QString(), empty.isValid() ? empty.path() : QDir::rootPath());
    static NameOnlyIconProvider provider;
    dialog->setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::DontUseCustomDirectoryIcons
                       | QFileDialog::DontConfirmOverwrite);
    dialog->setIconProvider(&provider);
    dialog->setProxyModel(new HideStoreFiles(dialog.get()));
    dialog->setFileMode(mode);
    if (mode == QFileDialog::Directory) {
        dialog->setOption(QFileDialog::ShowDirsOnly, true);
        dialog->setAcceptMode(QFileDialog::AcceptOpen);
    } else {
        dialog->setAcceptMode(QFileDialog::AcceptSave);
    }
    dialog->setDirectory(folder);
    return dialog;
}

QString DialogStartFolder()
{
    const QString last = LocalSettings()->value(kFolderKey).toString();
    if (!last.isEmpty() && QFileInfo(last).isDir())
        return last;
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!documents.isEmpty() && QFileInfo(documents).isDir())
        return documents;
    return QDir::homePath();
}

void RememberDialogFolder(const QString& folder)
{
    LocalSettings()->setValue(kFolderKey, QDir::cleanPath(folder));
}
