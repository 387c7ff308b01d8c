/*
 * Lists the given files in a one-column tree so the user can pick one, either by double-click or
 * with the select button. DoModal builds the dialog from template 10146 only once. On every run it
 * refills the list in reverse order of files_ and returns the result of exec. OnSeleziona stores
 * the chosen name and ends the dialog with IDOK, or warns and keeps the dialog open when nothing
 * is selected.
 */
#include "clientkit/widgets/ElencoFiles.h"

#include <QDialog>
#include <QHeaderView>
#include <QPushButton>
#include <QTreeWidget>

#include "platform/DialogBuilder.h"
#include "platform/DialogControls.h"
#include "platform/GuiThread.h"
#include "platform/MessageBox.h"
#include "platform/ResourceLibrary.h"

namespace clientkit {
namespace {

constexpr int IDC_LIST = 10149;
constexpr int IDC_SELECT = 10148;
constexpr int IDC_CLOSE = 10147;

}  // namespace

CElencoFiles::CElencoFiles(const QStringList& files, QWidget* parent) : files_(files), parent_(parent) {}

CElencoFiles::~CElencoFiles()
{
    // The dialog dies with this object; through the QPointer the delete does nothing if the dialog
    // is already gone.
    delete dialog_.data();
}

int CElencoFiles::DoModal()
{
    // Built on the first call only; later runs reuse the same dialog.
    if (!dialog_) dialog_ = platform::BuildDialog(10146, parent_);
    if (!dialog_) return -1;
    auto* list = qobject_cast<QTreeWidget*>(platform::FindControl(dialog_, IDC_LIST));
    if (list) {
        // Emptied first, so a second run does not list the files twice.
        list->clear();
        list->setColumnCount(1);
        list->setHeaderLabels({QStringLiteral("file contenuti")});
        list->header()->resizeSection(0, 450);
        // Iterating from the back lists files a, b, c as c, b, a.
        for (auto it = files_.crbegin(); it != files_.crend(); ++it) list->addTopLevelItem(new QTreeWidgetItem({*it}));
        QObject::connect(list, &QTreeWidget::itemDoubleClicked, this, [this] { OnSeleziona(); });
    }
    if (auto* select = qobject_cast<QPushButton*>(platform::FindControl(dialog_, IDC_SELECT)))
        QObject::connect(select, &QPushButton::clicked, this, [this] { OnSeleziona(); });
    if (auto* close = qobject_cast<QPushButton*>(platform::FindControl(dialog_, IDC_CLOSE)))
        QObject::connect(close, &QPushButton::clicked, dialog_.data(), &QDialog::reject);
    return dialog_->exec();
}

void CElencoFiles::OnSeleziona()
{
    auto* list = qobject_cast<QTreeWidget*>(platform::FindControl(dialog_, IDC_LIST));
    // A missing list and an empty selection both lead to the warning.
    const QList<QTreeWidgetItem*> selected = list ? list->selectedItems() : QList<QTreeWidgetItem*>();
    if (selected.isEmpty()) {
        // The choice is cleared so that GetChosen answers empty while the dialog stays open.
        chosen_.clear();
        platform::ShowMessageBox(platform::HwndFromWidget(dialog_), platform::ResourceString(208), "Visualizzatore",
                                 platform::MB_OK);
        return;
    }
    chosen_ = selected.first()->text(0);
    // Only the first selected item counts; done(IDOK) makes exec in DoModal return IDOK.
    dialog_->done(platform::IDOK);
}

}  // namespace clientkit
