/*
 * Shows a modal chooser holding one tree of the whole file system with a path field below it, and
 * returns the path confirmed with OK. Moving the tree's current item writes that item's full path
 * into the field, and the user may also edit the field by hand. Only the field's trimmed text is
 * read, once the dialog has been accepted.
 */
#include "client/FileOrFolderDialog.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>

#include "clientkit/core/FileNames.h"
#include "platform/DialogControls.h"

namespace kdl {

QString ChooseFileOrFolder(QWidget* owner)
{
    QDialog dialog(owner);
    dialog.setWindowTitle(QString::fromUtf8(CHOOSER_TITLE));
    dialog.resize(520, 420);
    auto* layout = new QVBoxLayout(&dialog);
    auto* model = new QFileSystemModel(&dialog);
    // Hidden and system entries are listed too; the . and .. entries are not.
    model->setFilter(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    model->setRootPath(QDir::rootPath());
    auto* tree = new QTreeView(&dialog);
    tree->setModel(model);
    tree->setRootIndex(model->index(QDir::rootPath()));
    tree->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    // Only the name column stays visible, stretched to the tree's width.
    for (int column = 1; column < model->columnCount(); ++column) tree->hideColumn(column);
    // This runs before the connection below is made, so the field starts empty even though home is
    // selected, and OK at that point returns empty.
    tree->setCurrentIndex(model->index(QDir::homePath()));
    tree->scrollTo(tree->currentIndex());
    tree->setAccessibleName(QStringLiteral("Cartelle e file"));
    auto* path = new QLineEdit(&dialog);
    // The field has no label beside it: its name is what screen readers and tools find it by.
    path->setAccessibleName(QStringLiteral("Percorso"));
    platform::SetControlId(path, CHOOSER_PATH_FIELD);
    auto* buttons = new QDialogButtonBox(&dialog);
    QPushButton* ok = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
    QPushButton* cancel = buttons->addButton(QStringLiteral("Annulla"), QDialogButtonBox::RejectRole);
    platform::SetControlId(ok, 1);
    platform::SetControlId(cancel, 2);
    layout->addWidget(tree);
    layout->addWidget(path);
    layout->addWidget(buttons);
    QObject::connect(tree->selectionModel(), &QItemSelectionModel::currentChanged, &dialog,
                     [model, path](const QModelIndex& current) { path->setText(model->filePath(current)); });
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    if (dialog.exec() != QDialog::Accepted) return {};
    const QString chosen = path->text().trimmed();
    if (chosen.isEmpty()) return {};
    // A relative name typed by hand gives an empty result, as a cancel does; an absolute one goes
    // through ReachedPath.
    return QDir::isAbsolutePath(chosen) ? clientkit::ReachedPath(chosen) : QString();
}

}  // namespace kdl
