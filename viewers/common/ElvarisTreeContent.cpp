/*
 * Shows a signed document's report as a tree and lets the user mark what to sign over: the whole
 * envelope, the signers, or single signers. Create builds the dialog once, wires its buttons and
 * context menu, and fills the tree through a CXMLTreeLoader made from document_. The context menu
 * enables commands for the clicked node, and OnFirma toggles marks in marked_, keeping them all of
 * one class. OnProcedi turns those marks into signMode or counterSignIndexes in document_. Closing
 * the dialog runs ReleaseTree, which deletes open details dialogs, clears the tree and marks, and
 * drops the loader.
 */
#include "viewers/common/ElvarisTreeContent.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDialog>
#include <QEvent>
#include <QMenu>
#include <QTreeWidget>

#include <algorithm>

#include "clientkit/core/QVWrapperClient.h"
#include "clientkit/widgets/Dettagli.h"
#include "clientkit/widgets/ElencoFiles.h"
#include "platform/DialogBuilder.h"
#include "platform/DialogControls.h"
#include "platform/GuiThread.h"
#include "platform/MenuBuilder.h"
#include "platform/MessageBox.h"
#include "platform/ResourceLibrary.h"
#include "viewers/common/DetailsPolicies.h"
#include "viewers/common/ElvarisPreview.h"
#include "viewers/common/ViewerCodes.h"

namespace viewers {
namespace {

// Control ids in dialog template 10120; the command ids are items of menu 10018.
constexpr int IDC_TREE = 10114;
constexpr int IDC_STATUS = 10053;
constexpr int IDC_PROCEED = 10054;
constexpr int IDC_CLOSE = 10058;
constexpr int IDC_VIEW_DOCUMENT = 10115;
constexpr int IDC_TIME_STAMP = 10116;
constexpr int ID_DETAILS = 10098;
constexpr int ID_CERTIFICATE = 10099;
constexpr int ID_FIRMA = 10128;
constexpr int ID_EXPAND = 10107;
constexpr int ID_CLOSE_VIEW = 10106;
// A document of this kind starts with "Procedi" disabled and needs a mark before it can proceed.
constexpr int KIND_SIGNED = 1;

// Returns the first row called name as a trimmed integer. missing is returned when there are no
// details or no such row; a value that is not a number gives 0, e.g. " 0 " and "x" both give 0.
int IntRow(const clientkit::StrutturaDati* details, const char* name, int missing)
{
    if (!details) return missing;
    for (int i = 0; i < details->count; ++i)
        if (details->names[size_t(i)] == QLatin1String(name)) return details->values[size_t(i)].trimmed().toInt();
    return missing;
}

void Show(QWidget* dialog, int id, bool visible)
{
    if (QWidget* w = platform::FindControl(dialog, id)) w->setVisible(visible);
}

void Message(QWidget* owner, int string, const char* caption)
{
    platform::ShowMessageBox(platform::HwndFromWidget(owner), platform::ResourceString(string), caption, platform::MB_OK);
}

}  // namespace

MarkClass MarkClassOfImage(int image)
{
    // The error images (5, 8, 19) stay out: a signature that failed. One whose certificate alone
    // went unchecked has the warning image of its kind.
    switch (image) {
        // Images 4 and 6 mark the signers, 18 and 20 the envelope, 7 and 9 a single signer.
        case 4: case 6: return MarkClass::Signers;
        case 18: case 20: return MarkClass::Envelope;
        case 7: case 9: return MarkClass::Signer;
        default: return MarkClass::None;
    }
}

MarkClass ElvarisTreeContent::ClassOf(const QTreeWidgetItem* item) const
{
    // A null item is class None, so it can never be marked.
    return item ? MarkClassOfImage(clientkit::TreeWidgetReport::Image(item)) : MarkClass::None;
}

ElvarisTreeContent::ElvarisTreeContent(QWidget* parent) : parent_(parent)
{
    // Both hooks start as the real dialogs; OnViewDocument calls through them, the chooser first
    // and then the preview.
    chooseFile_ = [](const QStringList& files, QWidget* owner) {
        clientkit::CElencoFiles list(files, owner);
        // Any ending other than IDOK gives an empty name, which the caller reads as "nothing
        // chosen".
        return list.DoModal() == platform::IDOK ? list.GetChosen() : QString();
    };
    viewContent_ = [](const clientkit::DocumentStruct& document, QWidget* owner) {
        ElvarisPreview preview(owner);
        preview.SetDocument(document);
        preview.DoModal();
    };
}

ElvarisTreeContent::~ElvarisTreeContent()
{
    // The tree is released before the dialog goes, so the details dialogs parented to it are
    // deleted by ReleaseTree first.
    ReleaseTree();
    // A dialog being destroyed still sends events, when it is no longer a dialog: they must not
    // reach the filter, which takes it for one.
    if (dialog_) dialog_->removeEventFilter(this);
    delete dialog_.data();
}

void ElvarisTreeContent::SetDocument(const clientkit::DocumentStruct& document)
{
    // Starting from a default record means any field CopyFrom leaves alone holds its default, not
    // a value from an earlier document.
    document_ = clientkit::DocumentStruct();
    document_.CopyFrom(document);
}

void ElvarisTreeContent::GetDocument(clientkit::DocumentStruct& document) const
{
    document = clientkit::DocumentStruct();
    document.CopyFrom(document_);
}

bool ElvarisTreeContent::Create()
{
    // Later calls reuse the dialog exactly as built.
    if (dialog_) return true;
    dialog_ = platform::BuildDialog(10120, parent_);
    if (!dialog_) return false;
    tree_ = qobject_cast<QTreeWidget*>(platform::FindControl(dialog_, IDC_TREE));
    // A template without the tree control makes DoModal return -1.
    if (!tree_) return false;
    nodes_ = std::make_unique<clientkit::TreeWidgetReport>(tree_);
    menu_ = platform::BuildMenu(10018, dialog_);
    // The template's first row belongs to Vedrix's use of it.
    for (int id : {10071, 10064, 10061}) Show(dialog_, id, false);

    // A handler is connected only when the id names a button in the template.
    auto on = [this](int id, auto handler) {
        if (auto* b = qobject_cast<QAbstractButton*>(platform::FindControl(dialog_, id)))
            QObject::connect(b, &QAbstractButton::clicked, this, handler);
    };
    on(IDC_PROCEED, [this] { OnProcedi(); });
    on(IDC_VIEW_DOCUMENT, [this] { OnViewDocument(); });
    on(IDC_CLOSE, [this] { dialog_->reject(); });
    tree_->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(tree_, &QWidget::customContextMenuRequested, this, [this](const QPoint& p) { OnRClick(p); });
    // The pop-up is opened on its own, so a click or a key on it reaches only its own signal.
    if (QMenu* popup = menu_ ? platform::SubMenu(menu_, 0) : nullptr) {
        QObject::connect(popup, &QMenu::triggered, this, [this](QAction* action) {
            QTreeWidgetItem* item = tree_->currentItem();
            const clientkit::StrutturaDati* details = clientkit::NodeDetails(loader_.get(), item);
            switch (platform::CommandOf(action)) {
                case ID_DETAILS:
                    if (details)
                        if (QDialog* d = clientkit::OpenDetailsDialog(clientkit::DetailsTitle(item->text(0)), *details, dialog_,
                                                                      DetailsPolicyOf(Viewer::Elvaris)))
                            details_.emplace_back(d);
                    break;
                case ID_CERTIFICATE:
                    if (details) clientkit::ShowCertificates(dialog_, *details);
                    break;
                case ID_FIRMA: OnFirma(); break;
                case ID_EXPAND: clientkit::ExpandAllFrom(tree_); break;
                case ID_CLOSE_VIEW: dialog_->reject(); break;
                default: break;
            }
        });
    }
    // Each close, by "Chiudi", the menu or "Procedi", frees the tree, the marks and the loader.
    QObject::connect(dialog_.data(), &QDialog::finished, this, [this] { ReleaseTree(); });

    LoadImagesAndButtons();
    // The loader reads report, operation and path from document_, so SetDocument must come before
    // the first DoModal.
    loader_ = std::make_unique<clientkit::CXMLTreeLoader>(document_.report, document_.operation, document_.path);
    loader_->FillTree(*nodes_);
    // The filter is installed and Layout runs after sizing, so the first layout uses the final
    // size.
    platform::SizeToDesktop(dialog_, 6);
    dialog_->installEventFilter(this);
    Layout();
    return true;
}

void ElvarisTreeContent::LoadImagesAndButtons()
{
    // A view-only document shows status 283 and "Chiudi" alone. Otherwise it shows status 282,
    // "Procedi" and view-document, and the time-stamp box only while timeStamp is TIME_STAMP_OPEN.
    const bool viewOnly = document_.operation == OPERATION_VIEW_ONLY;
    platform::SetControlText(dialog_, IDC_STATUS, platform::ResourceString(viewOnly ? 283 : 282));
    Show(dialog_, IDC_PROCEED, !viewOnly);
    Show(dialog_, IDC_VIEW_DOCUMENT, !viewOnly);
    Show(dialog_, IDC_TIME_STAMP, !viewOnly && document_.timeStamp == TIME_STAMP_OPEN);
    Show(dialog_, IDC_CLOSE, viewOnly);
    if (QWidget* proceed = platform::FindControl(dialog_, IDC_PROCEED)) proceed->setEnabled(document_.kind != KIND_SIGNED);
}

int ElvarisTreeContent::DoModal()
{
    if (!Create()) return -1;
    // Marks never carry over from an earlier run of the dialog.
    marked_.clear();
    dialog_->raise();
    dialog_->activateWindow();
    return dialog_->exec();
}

bool ElvarisTreeContent::eventFilter(QObject* watched, QEvent* event)
{
    // The event is passed on, so the resize still reaches the dialog.
    if (watched == dialog_ && event->type() == QEvent::Resize) Layout();
    return QObject::eventFilter(watched, event);
}

void ElvarisTreeContent::Layout()
{
    if (!dialog_ || !tree_) return;
    const int width = dialog_->width(), height = dialog_->height();
    // The tree stretches to 20 px from the right and 100 px from the bottom, never below 10.
    // Example: 800x600 with the tree at (10,10) gives 770x490.
    tree_->setGeometry(tree_->x(), tree_->y(), std::max(10, width - 20 - tree_->x()), std::max(10, height - 100 - tree_->y()));
    if (QWidget* status = platform::FindControl(dialog_, IDC_STATUS))
        status->setGeometry(status->x(), height - 80, std::max(status->width(), width - 20 - status->x()), status->height());
    // Each bottom button keeps its x and moves to 40 px above the bottom edge.
    for (int id : {IDC_CLOSE, IDC_VIEW_DOCUMENT, IDC_PROCEED, IDC_TIME_STAMP})
        if (QWidget* c = platform::FindControl(dialog_, id)) c->move(c->x(), height - 40);
}

void ElvarisTreeContent::OnRClick(const QPoint& position)
{
    if (!menu_ || !tree_) return;
    QAction* expand = platform::FindCommand(menu_, ID_EXPAND);
    const bool hasChildren = clientkit::UpdateExpandItem(tree_, tree_->itemAt(position), expand);
    QTreeWidgetItem* item = tree_->currentItem();
    // With no current item the menu does not open.
    if (!item) return;
    if (expand)
        expand->setText(QString::fromStdString(platform::ResourceString(item->isExpanded() ? 324 : 325)));
    const clientkit::StrutturaDati* details = clientkit::NodeDetails(loader_.get(), item);
    const int image = clientkit::TreeWidgetReport::Image(item);
    // The single-signer images enable the certificate command even without a certificate row.
    const bool signer = image == 7 || image == 9;
    const bool rows = details && details->count > 0;
    const bool certificate = rows && clientkit::HasCertificateRow(*details);
    // Every item is set afresh: a command disabled for one node is not left so for the next.
    if (QAction* a = platform::FindCommand(menu_, ID_DETAILS)) a->setEnabled(rows);
    if (QAction* a = platform::FindCommand(menu_, ID_CERTIFICATE)) a->setEnabled(certificate || signer);
    if (expand) expand->setEnabled(hasChildren);
    const MarkClass markClass = ClassOf(item);
    // Only a top-level node, with "Livello" 0 or absent, of a markable class, in a document that
    // is not view-only, can be marked.
    const bool markable = markClass != MarkClass::None && details && IntRow(details, "Livello", 0) == 0 &&
                          document_.operation != OPERATION_VIEW_ONLY;
    if (QAction* firma = platform::FindCommand(menu_, ID_FIRMA)) {
        firma->setEnabled(markable);
        if (markable) {
            const bool marked = clientkit::TreeWidgetReport::IsMarked(item);
            // Text pairs are 318/319 for the envelope, 320/321 for signers and 322/323 for a
            // signer; base is used when the node is already marked, base+1 when it is not.
            const int base = markClass == MarkClass::Envelope ? 318 : markClass == MarkClass::Signers ? 320 : 322;
            firma->setText(QString::fromStdString(platform::ResourceString(marked ? base : base + 1)));
        }
    }
    // exec blocks until the menu closes, and the chosen command reaches the triggered handler set
    // up in Create.
    if (QMenu* popup = platform::SubMenu(menu_, 0)) popup->exec(tree_->viewport()->mapToGlobal(position));
}

void ElvarisTreeContent::OnFirma()
{
    QTreeWidgetItem* item = tree_ ? tree_->currentItem() : nullptr;
    const clientkit::StrutturaDati* details = clientkit::NodeDetails(loader_.get(), item);
    const MarkClass markClass = ClassOf(item);
    // The same conditions as in the menu, checked again because the current item may have changed.
    if (!details || markClass == MarkClass::None || IntRow(details, "Livello", 0) != 0) return;
    const auto handle = clientkit::TreeWidgetReport::Handle(item);
    if (clientkit::TreeWidgetReport::IsMarked(item)) {
        nodes_->SetMarked(item, false);
        std::erase_if(marked_, [handle](const clientkit::TreeItemData& d) { return d.item == handle; });
    } else {
        nodes_->SetMarked(item, true);
        // The "Indice" row gives the signer's index; a node without one is stored as -1.
        marked_.push_back({handle, IntRow(details, "Indice", -1)});
    }
    // Marks of another class are dropped and unmarked, so every mark shares one class. Example:
    // marking the envelope after a signer leaves only the envelope marked.
    std::erase_if(marked_, [this, markClass](const clientkit::TreeItemData& d) {
        QTreeWidgetItem* other = clientkit::TreeWidgetReport::Item(d.item);
        if (ClassOf(other) == markClass) return false;
        nodes_->SetMarked(other, false);
        return true;
    });
    // "Procedi" is enabled exactly while something is marked, whatever the document kind.
    if (QWidget* proceed = platform::FindControl(dialog_, IDC_PROCEED)) proceed->setEnabled(!marked_.empty());
    int status = 281;
    if (!marked_.empty())
        status = markClass == MarkClass::Envelope ? 277 : markClass == MarkClass::Signers ? 278 : marked_.size() == 1 ? 280 : 279;
    platform::SetControlText(dialog_, IDC_STATUS, platform::ResourceString(status));
}

void ElvarisTreeContent::OnProcedi()
{
    document_.signMode = 0;
    document_.reserved = 0;  // the record's not-signed flag
    if (document_.kind == KIND_SIGNED) {
        // A signed document with no marks shows a message and leaves the dialog open.
        if (marked_.empty()) {
            platform::ShowMessageBox(platform::HwndFromWidget(dialog_), platform::ResourceString(276), "Shell dei comandi", platform::MB_YESNO);
            return;
        }
        // The first mark decides, since all marks share one class.
        switch (ClassOf(clientkit::TreeWidgetReport::Item(marked_.front().item))) {
            case MarkClass::Signers: document_.signMode = 2; break;
            case MarkClass::Envelope: document_.signMode = 1; break;
            // For single signers, signMode stays 0, and the known indexes go in the order they
            // were marked.
            case MarkClass::Signer:
                document_.counterSignIndexes.clear();
                for (const clientkit::TreeItemData& d : marked_)
                    if (d.index != -1) document_.counterSignIndexes.append(d.index);
                break;
            case MarkClass::None: break;
        }
    } else {
        document_.reserved = 1;
    }
    auto* box = qobject_cast<QCheckBox*>(platform::FindControl(dialog_, IDC_TIME_STAMP));
    // Only a visible, checked box gives 1.
    document_.timeStamp = box && box->isVisible() && box->isChecked() ? 1 : 0;
    dialog_->done(platform::IDOK);
}

void ElvarisTreeContent::OnViewDocument()
{
    clientkit::DocumentStruct copy;
    copy.CopyFrom(document_);
    // With no files, message 274 is shown. One file is taken directly. Several files go through
    // the chooser, and an empty choice shows message 273.
    const QStringList files = document_.tempFiles;
    QString chosen;
    if (files.isEmpty()) return Message(dialog_, 274, "Visualizzatore");
    if (files.size() == 1) {
        chosen = files.first();
    } else {
        chosen = chooseFile_ ? chooseFile_(files, dialog_) : QString();
        if (chosen.isEmpty()) return Message(dialog_, 273, "Visualizzatore");
    }
    clientkit::CQVWrapperClient client;
    // If the client cannot be created, message 275 is shown and no file is examined.
    if (client.Create() != 0) return Message(dialog_, 275, "Visualizzatore");
    int encoding = 0, kind = -1, detached = 0;
    QString error;
    // Only a file whose reported kind is 0 is previewed; the client is closed before message 249.
    if (client.GetFileTypeP7(chosen, encoding, kind, detached, error) != 0 || kind != 0) {
        client.Close();
        return Message(dialog_, 249, "Visualizzatore");
    }
    copy.path = chosen;
    copy.tempFiles.clear();
    // The preview gets a view-only copy with just the chosen file, so it offers "Chiudi" alone.
    // The client stays open until the preview returns.
    copy.operation = OPERATION_VIEW_ONLY;
    viewContent_(copy, dialog_);
    client.Close();
}

void ElvarisTreeContent::ReleaseTree()
{
    for (auto& d : details_) delete d.data();
    details_.clear();
    // The tree is cleared before the loader is dropped, so no item outlives the details it is read
    // through.
    if (tree_) tree_->clear();
    marked_.clear();
    loader_.reset();
}

}  // namespace viewers
