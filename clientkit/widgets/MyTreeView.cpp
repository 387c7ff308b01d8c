/*
 * Shows a document's signature report as a tree filled by a CXMLTreeLoader. Its context menu
 * offers details, the certificate view, sign marking and expand all. Each right-click classifies
 * the current node from its image and its detail rows and enables the commands that class allows.
 * Marking records each node's handle and Indice value in marked_ and keeps marks of a single kind.
 * It then writes the signing mode and the counter-sign indexes into the copied document record.
 * Details dialogs open modeless and are tracked so that CloseDocument can close them.
 */
#include "clientkit/widgets/MyTreeView.h"

#include <QDialog>
#include <QMenu>

#include <algorithm>

#include "clientkit/widgets/Dettagli.h"
#include "platform/MenuBuilder.h"

namespace clientkit {
namespace {

int KindOfImage(int image)
{
    // Image numbers fall into three kinds, 18-20, 4-6 and 7-9, numbered 0, 1 and 2; any other
    // image is -1. The kind picks the row in SignCaption and the signing mode.
    if (image >= 18 && image <= 20) return 0;
    if (image >= 4 && image <= 6) return 1;
    if (image >= 7 && image <= 9) return 2;
    return -1;
}

int IntValue(const StrutturaDati* details, const QString& name, int missing)
{
    if (!details) return missing;
    for (int i = 0; i < details->count; ++i)
        if (details->names[size_t(i)] == name) return details->values[size_t(i)].trimmed().toInt();
    return missing;
}

}  // namespace

CMyTreeView::CMyTreeView(QWidget* parent) : QTreeWidget(parent)
{
    setHeaderHidden(true);
    setRootIsDecorated(true);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    nodes_ = std::make_unique<TreeWidgetReport>(this);
    // ContextMenu uses the first submenu of this menu as the pop-up.
    menu_ = platform::BuildMenu(10018, this);
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, [this](const QPoint& p) { OnRClick(p); });
    // The pop-up is opened on its own, so a click or a key on it reaches only its own signal.
    if (QMenu* popup = ContextMenu()) {
        connect(popup, &QMenu::triggered, this, [this](QAction* action) {
            switch (platform::CommandOf(action)) {
                case ID_VIEW_DETAILS: OnViewDetails(); break;
                case ID_VIEW_CERTIFICATE: OnViewCertificate(); break;
                case ID_SIGN_MARK: OnSign(); break;
                case ID_EXPAND_ALL: OnExpandAll(); break;
                default: break;
            }
        });
    }
}

CMyTreeView::~CMyTreeView()
{
    // Open details dialogs keep their own rows and stay until closed.
    LockDocument(false);
    clear();
    loader_.reset();
    if (document_) document_->Clear();
}

void CMyTreeView::SetDocument(const DocumentStruct& document, int callerValue)
{
    // The old record is cleared before the new copy replaces it.
    if (document_) document_->Clear();
    document_ = std::make_unique<DocumentStruct>();
    document_->CopyFrom(document);
    callerValue_ = callerValue;
}

QString CMyTreeView::GetDocumentPath() const
{
    return document_ ? document_->path : QString();
}

int CMyTreeView::LoadXml(const QString& report)
{
    if (document_) document_->report = report;
    marked_.clear();
    clear();
    // A fresh loader is made for each report; the marks were cleared above because they name items
    // of the old tree.
    loader_ = MakeLoader(report);
    loader_->FillTree(*nodes_);
    return 0;
}

std::unique_ptr<CXMLTreeLoader> CMyTreeView::MakeLoader(const QString& report) const
{
    return std::make_unique<CXMLTreeLoader>(report, callerValue_, GetDocumentPath());
}

void CMyTreeView::ClearTree()
{
    marked_.clear();
    clear();
}

void CMyTreeView::CloseDocument()
{
    LockDocument(false);
    ClearTree();
    loader_.reset();
    callerValue_ = 0;
    if (document_) document_->Clear();
    document_.reset();
    // The QPointer skips dialogs that were already closed and deleted themselves.
    for (const QPointer<QDialog>& details : details_)
        if (details) details->close();
    details_.clear();
    viewport()->update();
}

int CMyTreeView::LockDocument(bool lock)
{
    if (!document_) return 0;
    if (lock) return lock_.Take(document_->path);
    lock_.Release();
    return 0;
}

CMyTreeView::NodeClass CMyTreeView::ClassifyNode(QTreeWidgetItem* item) const
{
    NodeClass node;
    if (!item) return node;
    const int image = TreeWidgetReport::Image(item);
    node.kind = KindOfImage(image);
    node.marked = TreeWidgetReport::IsMarked(item);
    const StrutturaDati* details = NodeDetails(loader_.get(), item);
    node.level = IntValue(details, QStringLiteral("Livello"), -1);
    // A node without details gets category 5, which enables neither details nor the certificate
    // view.
    if (!details) {
        node.category = 5;
        return node;
    }
    const bool certificate = HasCertificateRow(*details);
    const bool rows = details->count > 0;
    // Categories: 3 when there are rows and a certificate row; for kind 2, 4 with rows and 1
    // without; otherwise 2 with rows and -1 without. A kind-2 node with rows but no certificate
    // row gets 4, so OnRClick enables both details and the certificate view.
    if (rows && certificate) node.category = 3;
    else if (node.kind == 2) node.category = rows ? 4 : 1;
    else node.category = rows ? 2 : -1;
    return node;
}

void CMyTreeView::OnRClick(const QPoint& position)
{
    if (!menu_) return;
    // Expand all is judged from the item under the cursor, while the other commands use the
    // current item.
    hasChildren_ = UpdateExpandItem(this, itemAt(position), platform::FindCommand(menu_, ID_EXPAND_ALL),
                                    ExpandItemCaptions());
    QTreeWidgetItem* item = currentItem();
    if (!item) return;
    const NodeClass node = ClassifyNode(item);
    // Certificates are offered for categories 1, 3 and 4, and details for 2, 3 and 4.
    certificateEnabled_ = node.category == 1 || node.category == 3 || node.category == 4;
    detailsEnabled_ = node.category == 2 || node.category == 3 || node.category == 4;
    signEnabled_ = OffersMarking(node);
    QAction* sign = platform::FindCommand(menu_, ID_SIGN_MARK);
    if (signEnabled_ && sign) sign->setText(SignCaption(node.kind, node.marked));
    EnableCommands();
    if (QMenu* popup = ContextMenu()) popup->exec(viewport()->mapToGlobal(position));
}

QMenu* CMyTreeView::ContextMenu() const
{
    return platform::SubMenu(menu_, 0);
}

bool CMyTreeView::OffersMarking(const NodeClass& node) const
{
    // Only nodes with a known kind whose Livello is 0 can be marked; a missing Livello gives -1
    // and so no marking.
    return node.kind != -1 && node.level == 0;
}

QString CMyTreeView::SignCaption(int kind, bool marked) const
{
    static const char* const captions[3][2] = {{"Funzionalità Rifirma", "Annulla Rifirma"},
                                               {"Funzionalità Aggiunta Firma", "Annulla Aggiunta Firma"},
                                               {"Funzionalità Controfirma", "Annulla Controfirma"}};
    // A kind outside 0-2 gives an empty caption.
    return kind >= 0 && kind <= 2 ? QString::fromUtf8(captions[kind][marked ? 1 : 0]) : QString();
}

void CMyTreeView::EnableCommands()
{
    if (QAction* a = platform::FindCommand(menu_, ID_VIEW_DETAILS)) a->setEnabled(detailsEnabled_);
    if (QAction* a = platform::FindCommand(menu_, ID_VIEW_CERTIFICATE)) a->setEnabled(certificateEnabled_);
    if (QAction* a = platform::FindCommand(menu_, ID_SIGN_MARK)) a->setEnabled(signEnabled_);
    if (QAction* a = platform::FindCommand(menu_, ID_EXPAND_ALL)) a->setEnabled(hasChildren_);
    // "Chiudi vista" has no handler.
    if (QAction* a = platform::FindCommand(menu_, ID_CLOSE_VIEW)) a->setEnabled(false);
}

void CMyTreeView::OnViewDetails()
{
    QTreeWidgetItem* item = currentItem();
    const StrutturaDati* details = NodeDetails(loader_.get(), item);
    if (!details) return;
    // Only dialogs that were actually built are tracked.
    if (QDialog* d = OpenDetailsDialog(DetailsTitle(item->text(0)), *details, this, detailsPolicy_)) details_.emplace_back(d);
}

void CMyTreeView::OnViewCertificate()
{
    const StrutturaDati* details = NodeDetails(loader_.get(), currentItem());
    if (details) ShowCertificates(this, *details);
}

void CMyTreeView::OnSign()
{
    QTreeWidgetItem* item = currentItem();
    if (!item || !NodeDetails(loader_.get(), item)) return;
    const NodeClass node = ClassifyNode(item);
    const auto handle = TreeWidgetReport::Handle(item);
    if (!node.marked) {
        nodes_->SetMarked(item, true);
        // The index comes from the Indice row, 0 when it is missing.
        marked_.push_back({handle, IntValue(NodeDetails(loader_.get(), item), QStringLiteral("Indice"), 0)});
    } else {
        nodes_->SetMarked(item, false);
        // Unmarking removes every entry with this item's handle.
        std::erase_if(marked_, [handle](const TreeItemData& d) { return d.item == handle; });
    }
    // Marks are all of one kind: a new kind clears the others.
    std::erase_if(marked_, [this, &node](const TreeItemData& d) {
        // Runs after both branches: each mark whose kind differs from this node's is unmarked and
        // dropped, so kind-1 marks vanish when a kind-2 node is marked.
        QTreeWidgetItem* other = TreeWidgetReport::Item(d.item);
        if (KindOfImage(TreeWidgetReport::Image(other)) == node.kind) return false;
        nodes_->SetMarked(other, false);
        return true;
    });
    ApplyMarksToDocument();
}

void CMyTreeView::ApplyMarksToDocument()
{
    if (!document_) return;
    // The kind is read from the first mark, since every mark left shares one kind.
    const int kind = marked_.empty() ? -1 : KindOfImage(TreeWidgetReport::Image(TreeWidgetReport::Item(marked_.front().item)));
    // Kind 0 gives mode 1 and kind 1 gives mode 2; kind 2 or no marks give -1, and only kind 2
    // fills the counter-sign indexes.
    document_->signMode = kind == 0 ? 1 : kind == 1 ? 2 : -1;
    document_->counterSignIndexes.clear();
    if (kind == 2)
        for (const TreeItemData& d : marked_) document_->counterSignIndexes.append(d.index);
}

void CMyTreeView::OnExpandAll()
{
    ExpandAllFrom(this);
}

}  // namespace clientkit
