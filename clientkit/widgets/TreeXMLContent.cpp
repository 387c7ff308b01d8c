/*
 * Builds the report-tree dialog from template 10120 on first use, fills its tree through a loader
 * and keeps the tree, hint and close button fitted to the dialog's size. Create makes the tree
 * adapter, the context menu and the loader once; DoModal calls Create and then runs the dialog.
 * The menu reads the loader through a callback, so it sees whatever loader is current. ReleaseTree
 * closes the details, empties the tree and drops the loader, both when the dialog finishes and on
 * destruction. The event filter turns each resize of the dialog into a Layout call.
 */
#include "clientkit/widgets/TreeXMLContent.h"

#include <QDialog>
#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>

#include "clientkit/widgets/ReportTreeMenu.h"
#include "platform/DialogBuilder.h"
#include "platform/DialogControls.h"
#include "platform/ResourceLibrary.h"

namespace clientkit {
namespace {

constexpr int IDC_TREE = 10114;
constexpr int IDC_HINT = 10071;
constexpr int IDC_SHOW_DOCUMENT = 10115;
constexpr int IDC_PROCEED = 10064;
constexpr int IDC_TIME_STAMP = 10116;
constexpr int IDC_CLOSE = 10061;

}  // namespace

CTreeXMLContent::CTreeXMLContent(const QString& report, QWidget* parent) : report_(report), parent_(parent) {}

// The document's values are only kept for Document(); Create reads just report_ and style_, so
// both modes build the same dialog.
CTreeXMLContent::CTreeXMLContent(const DocumentValues& document, const QString& report, QWidget* parent)
    : report_(report), parent_(parent), mode_(1), document_(document)
{
}

CTreeXMLContent::~CTreeXMLContent()
{
    // Runs while the dialog still exists, so the tree it clears and the menu whose details it
    // closes are still alive.
    ReleaseTree();
    // A dialog being destroyed still sends events, when it is no longer a dialog: they must not
    // reach the filter, which takes it for one.
    if (dialog_) dialog_->removeEventFilter(this);
    // The QPointer is null if the dialog was never built or is already gone, and deleting null
    // does nothing.
    delete dialog_.data();
}

bool CTreeXMLContent::Create()
{
    // A second Create keeps the dialog already built and returns true, so DoModal after Create
    // reuses the same dialog and loader.
    if (dialog_) return true;
    dialog_ = platform::BuildDialog(10120, parent_);
    if (!dialog_) return false;
    tree_ = qobject_cast<QTreeWidget*>(platform::FindControl(dialog_, IDC_TREE));
    if (!tree_) return false;
    nodes_ = std::make_unique<TreeWidgetReport>(tree_);
    // The first callback returns the loader at the time of use, which is null after ReleaseTree.
    menu_ = new ReportTreeMenu(tree_, [this] { return loader_.get(); }, [this] { dialog_->reject(); });
    menu_->SetDetailsPolicy(style_.details);

    platform::SetControlText(dialog_, IDC_HINT,
                             style_.hint.isEmpty() ? platform::ResourceString(315) : style_.hint.toStdString());
    for (int id : {IDC_SHOW_DOCUMENT, IDC_PROCEED, IDC_TIME_STAMP})
        if (QWidget* w = platform::FindControl(dialog_, id)) w->hide();
    // The template's second row of buttons belongs to another use of it.
    for (int id : {10053, 10054, 10058})
        if (QWidget* w = platform::FindControl(dialog_, id)) w->hide();
    if (auto* close = qobject_cast<QPushButton*>(platform::FindControl(dialog_, IDC_CLOSE))) {
        close->show();
        QObject::connect(close, &QPushButton::clicked, dialog_.data(), &QDialog::reject);
    }

    // The loader must exist before FillTree.
    loader_ = style_.makeLoader ? style_.makeLoader(report_) : std::make_unique<CXMLTreeLoader>(report_, 1, QString());
    loader_->FillTree(*nodes_);
    // Repeating ReleaseTree does no harm: each step checks for null or resets an empty pointer.
    QObject::connect(dialog_.data(), &QDialog::finished, this, [this] { ReleaseTree(); });

    platform::SizeToDesktop(dialog_, 6);
    // Installed after SizeToDesktop, so that resize never reaches the filter; the Layout call
    // below fits the first size.
    dialog_->installEventFilter(this);
    Layout();
    return true;
}

int CTreeXMLContent::DoModal()
{
    if (!Create()) return -1;
    return dialog_->exec();
}

bool CTreeXMLContent::eventFilter(QObject* watched, QEvent* event)
{
    // The event is never swallowed: the dialog still handles its own resize.
    if (watched == dialog_ && event->type() == QEvent::Resize) Layout();
    return QObject::eventFilter(watched, event);
}

void CTreeXMLContent::Layout()
{
    if (!dialog_ || !tree_) return;
    // Example: an 800 by 600 dialog with the tree at (10, 10) gives a tree of 770 by 490; the
    // lower bound of 10 keeps the size positive in a tiny dialog.
    const int width = dialog_->width();
    const int height = dialog_->height();
    // The tree reaches to 20 pixels from the right edge and 100 from the bottom; the hint and the
    // close button keep their size, 80 and 40 pixels above the bottom.
    tree_->setGeometry(tree_->x(), tree_->y(), std::max(10, width - 20 - tree_->x()), std::max(10, height - 100 - tree_->y()));
    // The hint widens with the dialog but never gets narrower than it is now.
    if (QWidget* hint = platform::FindControl(dialog_, IDC_HINT))
        hint->setGeometry(hint->x(), height - 80, std::max(hint->width(), width - 20 - hint->x()), hint->height());
    if (QWidget* close = platform::FindControl(dialog_, IDC_CLOSE)) close->move(close->x(), height - 40);
}

void CTreeXMLContent::ReleaseTree()
{
    // The details close first, while the loader they may use still exists.
    if (menu_) menu_->CloseDetails();
    if (tree_) tree_->clear();
    loader_.reset();
}

}  // namespace clientkit
