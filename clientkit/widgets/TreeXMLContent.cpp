#include "clientkit/widgets/TreeXMLContent.h"

#include <QDialog>
#include <QEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTreeWidget>

#include "clientkit/widgets/Dettagli.h"
#include "platform/DialogBuilder.h"
#include "platform/DialogControls.h"
#include "platform/MenuBuilder.h"
#include "platform/ResourceLibrary.h"

namespace clientkit {
namespace {

constexpr int IDC_TREE = 10114;
constexpr int IDC_HINT = 10071;
constexpr int IDC_SHOW_DOCUMENT = 10115;
constexpr int IDC_PROCEED = 10064;
constexpr int IDC_TIME_STAMP = 10116;
constexpr int IDC_CLOSE = 10061;
constexpr int ID_DETAILS = 10141;
constexpr int ID_CERTIFICATE = 10144;
constexpr int ID_EXPAND = 10142;
constexpr int ID_CLOSE_VIEW = 10143;

}  // namespace

CTreeXMLContent::CTreeXMLContent(const QString& report, QWidget* parent) : report_(report), parent_(parent) {}

CTreeXMLContent::CTreeXMLContent(const QString& documentPath, int kind, int operation, const QString& report,
                                 QWidget* parent)
    : report_(report), documentPath_(documentPath), kind_(kind), operation_(operation), withDocument_(true),
      parent_(parent)
{
}

CTreeXMLContent::~CTreeXMLContent()
{
    ReleaseTree();
    // A dialog being destroyed still sends events, when it is no longer a dialog: they must not
    // reach the filter, which takes it for one.
    if (dialog_) dialog_->removeEventFilter(this);
    delete dialog_.data();
}

bool CTreeXMLContent::Create()
{
    if (dialog_) return true;
    dialog_ = platform::BuildDialog(10120, parent_);
    if (!dialog_) return false;
    tree_ = qobject_cast<QTreeWidget*>(platform::FindControl(dialog_, IDC_TREE));
    if (!tree_) return false;
    nodes_ = std::make_unique<TreeWidgetReport>(tree_);
    menu_ = platform::BuildMenu(10130, dialog_);

    platform::SetControlText(dialog_, IDC_HINT, platform::ResourceString(315));
    for (int id : {IDC_SHOW_DOCUMENT, IDC_PROCEED, IDC_TIME_STAMP})
        if (QWidget* w = platform::FindControl(dialog_, id)) w->hide();
    // The template's second row of buttons belongs to another use of it.
    for (int id : {10053, 10054, 10058})
        if (QWidget* w = platform::FindControl(dialog_, id)) w->hide();
    if (auto* close = qobject_cast<QPushButton*>(platform::FindControl(dialog_, IDC_CLOSE))) {
        close->show();
        QObject::connect(close, &QPushButton::clicked, dialog_.data(), &QDialog::reject);
    }

    loader_ = std::make_unique<CXMLTreeLoader>(report_, 1, QString());
    loader_->FillTree(*nodes_);

    tree_->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(tree_, &QWidget::customContextMenuRequested, this, [this](const QPoint& p) { OnRClick(p); });
    if (menu_) {
        QObject::connect(menu_, &QMenu::triggered, this, [this](QAction* action) {
            switch (platform::CommandOf(action)) {
                case ID_DETAILS: OnViewDetails(); break;
                case ID_CERTIFICATE: OnViewCertificate(); break;
                case ID_EXPAND: OnExpandAll(); break;
                case ID_CLOSE_VIEW: dialog_->reject(); break;
                default: break;
            }
        });
    }
    QObject::connect(dialog_.data(), &QDialog::finished, this, [this] { ReleaseTree(); });

    platform::SizeToDesktop(dialog_, 6);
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
    if (watched == dialog_ && event->type() == QEvent::Resize) Layout();
    return QObject::eventFilter(watched, event);
}

void CTreeXMLContent::Layout()
{
    if (!dialog_ || !tree_) return;
    const int width = dialog_->width();
    const int height = dialog_->height();
    // The tree reaches to 20 pixels from the right edge and 100 from the bottom; the hint and the
    // close button keep their size, 80 and 40 pixels above the bottom.
    tree_->setGeometry(tree_->x(), tree_->y(), std::max(10, width - 20 - tree_->x()), std::max(10, height - 100 - tree_->y()));
    if (QWidget* hint = platform::FindControl(dialog_, IDC_HINT))
        hint->setGeometry(hint->x(), height - 80, std::max(hint->width(), width - 20 - hint->x()), hint->height());
    if (QWidget* close = platform::FindControl(dialog_, IDC_CLOSE)) close->move(close->x(), height - 40);
}

void CTreeXMLContent::OnRClick(const QPoint& position)
{
    if (!menu_ || !tree_) return;
    QAction* expand = platform::FindCommand(menu_, ID_EXPAND);
    const bool hasChildren = UpdateExpandItem(tree_, tree_->itemAt(position), expand);
    QTreeWidgetItem* item = tree_->currentItem();
    if (!item) return;
    const StrutturaDati* details = NodeDetails(loader_.get(), item);
    bool hasCertificate = false;
    for (int i = 0; details && i < details->count; ++i) hasCertificate |= IsCertificateRow(details->names[size_t(i)]);
    const bool hasRows = details && details->count > 0;
    if (QAction* a = platform::FindCommand(menu_, ID_DETAILS)) a->setEnabled(hasRows);
    if (QAction* a = platform::FindCommand(menu_, ID_CERTIFICATE)) a->setEnabled(hasRows && hasCertificate);
    if (expand) expand->setEnabled(hasChildren);
    if (QMenu* popup = platform::SubMenu(menu_, 0))
        popup->exec(tree_->viewport()->mapToGlobal(position));
}

void CTreeXMLContent::OnViewDetails()
{
    QTreeWidgetItem* item = tree_ ? tree_->currentItem() : nullptr;
    const StrutturaDati* details = NodeDetails(loader_.get(), item);
    if (!details) return;
    if (QDialog* d = OpenDetailsDialog(DetailsTitle(item->text(0)), *details, dialog_, detailsPolicy_)) details_.emplace_back(d);
}

void CTreeXMLContent::OnViewCertificate()
{
    QTreeWidgetItem* item = tree_ ? tree_->currentItem() : nullptr;
    const StrutturaDati* details = NodeDetails(loader_.get(), item);
    if (!details) return;
    // Copied first: the view runs a nested loop in which the tree may be released.
    const StrutturaDati rows = *details;
    for (int i = 0; i < rows.count; ++i)
        if (IsCertificateRow(rows.names[size_t(i)])) ShowCertificate(dialog_, rows.values[size_t(i)]);
}

void CTreeXMLContent::OnExpandAll()
{
    if (!tree_) return;
    ExpandAllFrom(tree_);
}

void CTreeXMLContent::ReleaseTree()
{
    for (auto& d : details_) delete d.data();
    details_.clear();
    if (tree_) tree_->clear();
    loader_.reset();
}

}  // namespace clientkit
