/*
 * Builds menu 10130 on a tree, shows its pop-up on a right click and runs the chosen command
 * against the tree's current item. The loader callback is asked afresh on each use, so the
 * commands always read the report that fills the tree at that moment.
 */
#include "clientkit/widgets/ReportTreeMenu.h"

#include <QDialog>
#include <QMenu>
#include <QTreeWidget>

#include "clientkit/widgets/SignatureTree.h"
#include "platform/MenuBuilder.h"

namespace clientkit {

ReportTreeMenu::ReportTreeMenu(QTreeWidget* tree, std::function<const CXMLTreeLoader*()> loader,
                               std::function<void()> closeView)
    : QObject(tree), tree_(tree), loader_(std::move(loader)), closeView_(std::move(closeView))
{
    menu_ = platform::BuildMenu(10130, tree);
    tree_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(tree_, &QWidget::customContextMenuRequested, this, [this](const QPoint& p) { OnRClick(p); });
    // The pop-up is opened on its own, so a click or a key on it reaches only its own signal.
    QMenu* popup = menu_ ? platform::SubMenu(menu_, 0) : nullptr;
    if (!popup) return;
    connect(popup, &QMenu::triggered, this, [this](QAction* action) {
        switch (platform::CommandOf(action)) {
            case ID_SHOW_DETAILS: OnViewDetails(); break;
            case ID_SHOW_CERTIFICATE: OnViewCertificate(); break;
            case ID_EXPAND_OR_COLLAPSE: OnExpandAll(); break;
            case ID_CLOSE_REPORT_VIEW:
                if (closeView_) closeView_();
                break;
            default: break;
        }
    });
}

ReportTreeMenu::~ReportTreeMenu()
{
    CloseDetails();
}

void ReportTreeMenu::OnRClick(const QPoint& position)
{
    if (!menu_) return;
    QAction* expand = platform::FindCommand(menu_, ID_EXPAND_OR_COLLAPSE);
    // The expand item is enabled by the item under the click, while the detail commands are
    // enabled by the current item. When there is no current item, no menu appears at all.
    const bool hasChildren = UpdateExpandItem(tree_, tree_->itemAt(position), expand);
    QTreeWidgetItem* item = tree_->currentItem();
    if (!item) return;
    const StrutturaDati* details = NodeDetails(loader_(), item);
    const bool hasCertificate = details && HasCertificateRow(*details);
    const bool hasRows = details && details->count > 0;
    // Details need a node with rows; the certificate command also needs a certificate row among
    // them.
    if (QAction* a = platform::FindCommand(menu_, ID_SHOW_DETAILS)) a->setEnabled(hasRows);
    if (QAction* a = platform::FindCommand(menu_, ID_SHOW_CERTIFICATE)) a->setEnabled(hasRows && hasCertificate);
    if (expand) expand->setEnabled(hasChildren);
    if (QMenu* popup = platform::SubMenu(menu_, 0)) popup->exec(tree_->viewport()->mapToGlobal(position));
}

void ReportTreeMenu::OnViewDetails()
{
    QTreeWidgetItem* item = tree_->currentItem();
    const StrutturaDati* details = NodeDetails(loader_(), item);
    if (!details) return;
    // Each details dialog is held through a QPointer, so one that has already been deleted reads
    // as null and is skipped when CloseDetails deletes the rest.
    if (QDialog* d = OpenDetailsDialog(DetailsTitle(item->text(0)), *details, tree_->window(), policy_))
        details_.emplace_back(d);
}

void ReportTreeMenu::OnViewCertificate()
{
    const StrutturaDati* details = NodeDetails(loader_(), tree_->currentItem());
    if (details) ShowCertificates(tree_->window(), *details);
}

void ReportTreeMenu::OnExpandAll()
{
    ExpandAllFrom(tree_);
}

void ReportTreeMenu::CloseDetails()
{
    for (auto& d : details_) delete d.data();
    details_.clear();
}

}  // namespace clientkit
