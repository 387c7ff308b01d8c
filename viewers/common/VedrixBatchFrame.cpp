/*
 * Batch review window: each document is listed on the left, and the right side holds one pane at a
 * time (document, signature tree or summary), swapped by SetPane. RunInteractive spins a local
 * event loop until ChangeState leaves FRAME_RUNNING. Every user action runs through Handle, which
 * refuses a second handler and defers end requests (closeEvent, run_.end) until the running one
 * returns. Accepting or excluding sets the document's status (1 or 0) and the row image; with no
 * pending rows left the summary appears, and SignAll calls run_.sign on each accepted document.
 */
#include "viewers/common/VedrixBatchFrame.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QDialog>
#include <QEventLoop>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSplitter>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "clientkit/core/ClientTempFiles.h"
#include "clientkit/widgets/ReportTreeMenu.h"
#include "clientkit/widgets/SignatureTree.h"
#include "clientkit/widgets/SimpleBrowser.h"
#include "platform/DialogBuilder.h"
#include "platform/DialogControls.h"
#include "platform/GuiThread.h"
#include "platform/MessageBox.h"
#include "platform/ResourceLibrary.h"
#include "viewers/common/DetailsPolicies.h"
#include "viewers/common/PrivateFiles.h"
#include "viewers/common/ViewerClient.h"

namespace viewers {
namespace {

// The decision image is kept in a data role so that Decide can find pending rows without comparing
// icons.
constexpr int IMAGE_ROLE = Qt::UserRole + 1;
enum RowImage { PENDING = 0, EXCLUDED = 1, ACCEPTED = 2 };
// Indexed by RowImage, so the two must stay in the same order.
constexpr int ROW_ICONS[3] = {10165, 10163, 10164};
// Control id given to the tree pane's close button, so FindControl can find it again later.
constexpr int TREE_CLOSE = 3333;

// %1 is the total, %2 the accepted documents and %3 the total minus the accepted; ShowSummaryPane
// fills them in.
const char* SUMMARY =
    "Premendo 'Procedi' si conferma la volontà di generare\n"
    "la firma ai sensi dell’art. 35 comma 2 e 3 del D.Leg. 82/2005\n"
    "(Codice dell’Amministrazione Digitale) e successive modificazioni.\n\n"
    "RIEPILOGO\n\n"
    "documenti totali: %1\ndocumenti da firmare: %2\ndocumenti scartati: %3";

QDialog* EmbeddedForm(int id, QWidget* parent)
{
    QDialog* form = platform::BuildDialog(id, parent);
    if (!form) return nullptr;
    // A pane fills the frame's right side whatever size the form was drawn at.
    form->setWindowFlags(Qt::Widget);
    form->setMinimumSize(0, 0);
    form->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    return form;
}

void OnClick(QWidget* form, int id, QObject* context, const std::function<void()>& handler)
{
    // A control that is missing or is not a push button is skipped, leaving that action
    // unconnected.
    if (auto* b = qobject_cast<QPushButton*>(platform::FindControl(form, id)))
        QObject::connect(b, &QPushButton::clicked, context, handler);
}

void MoveTo(QWidget* form, std::initializer_list<int> ids, int y)
{
    for (int id : ids)
        if (QWidget* c = platform::FindControl(form, id)) c->move(c->x(), y);
}

// The panes lay themselves out against their own size whenever it changes.
class Resized : public QObject {
public:
    // Parented to the watched widget, so it is deleted with the pane and its layout function never
    // outlives the widgets it captured.
    Resized(QWidget* watched, std::function<void()> layout) : QObject(watched), layout_(std::move(layout))
    {
        watched->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Resize || event->type() == QEvent::Show) layout_();
        // Returning false lets the pane still receive its own resize and show events.
        return false;
    }

private:
    std::function<void()> layout_;
};

}  // namespace

VedrixBatchFrame::VedrixBatchFrame(BatchRun& run) : run_(run)
{
    setWindowTitle(QStringLiteral("Visualizzatore per la firma massiva"));
    setWindowIcon(platform::ResourceIcon(10162));
    auto* splitter = new QSplitter(Qt::Horizontal, this);
    list_ = new QTreeWidget(splitter);
    list_->setRootIsDecorated(false);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setColumnCount(2);
    list_->setHeaderLabels({QStringLiteral("Stato"), QStringLiteral("Nome File")});
    list_->header()->resizeSection(0, 50);
    list_->header()->resizeSection(1, 330);
    // Routed through Handle, so a double click is dropped while another handler runs.
    connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] { Handle([this] { ShowPreview(); }); });
    right_ = new QWidget(splitter);
    // This layout holds the current pane; SetPane adds each new one to it.
    new QVBoxLayout(right_);
    right_->layout()->setContentsMargins(0, 0, 0, 0);
    splitter->setSizes({400, 600});
    setCentralWidget(splitter);
    platform::SizeToDesktop(this, 9);
}

VedrixBatchFrame::~VedrixBatchFrame()
{
    // Removes the temporary copies of the shown document.
    ClearDocument();
}

int VedrixBatchFrame::RunInteractive()
{
    state_ = FRAME_RUNNING;
    // Lets the caller end the review through RequestEnd, so a running handler finishes first; it
    // is cleared once the loop ends.
    run_.end = [this] { RequestEnd(FRAME_CLOSED); };
    FillList();
    // On top of the program that asked, without taking the focus from it.
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    setAttribute(Qt::WA_ShowWithoutActivating, true);
    show();
    QEventLoop loop;
    loop_ = &loop;
    // The first preview runs inside the review's loop, so that the panes it replaces are
    // deleted there and not only when the review ends.
    QTimer::singleShot(0, this, [this] {
        Handle([this] {
            ShowTreePane();
            if (list_->topLevelItemCount() > 0) SelectRow(0);
        });
    });
    // Returns when ChangeState quits the loop with a state other than FRAME_RUNNING.
    loop.exec();
    loop_ = nullptr;
    run_.end = nullptr;
    hide();
    return state_;
}

void VedrixBatchFrame::ChangeState(int state)
{
    // The tree pane is put back first. This drops the document pane and its browser before
    // ClearDocument removes the files.
    ShowTreePane();
    ClearDocument();
    list_->setEnabled(true);
    state_ = state;
    // Only a FRAME_SIGNED end keeps signatures. If the third of three documents fails, the two
    // already signed lose their signedContent under FRAME_FAILED.
    if (state != FRAME_SIGNED)
        for (BatchDocument& d : *run_.documents) d.signedContent.clear();
    // Before RunInteractive there is no loop, and only the state is recorded.
    if (loop_ && state != FRAME_RUNNING) loop_->quit();
}

void VedrixBatchFrame::RequestEnd(int state)
{
    // Requests made after the review ended, such as a second close, are ignored.
    if (state_ != FRAME_RUNNING) return;
    if (busy_ == 0) return ChangeState(state);
    // The first pending request wins; later ones are dropped.
    if (pendingState_ == 0) pendingState_ = state;
}

// The handlers wait for the service and show message boxes, and bus calls and close requests
// are served meanwhile: the panes they run in must outlive them, and no second handler may
// start on a document the first has not finished showing.
void VedrixBatchFrame::Handle(const std::function<void()>& action)
{
    // A click that arrives while the first handler waits is dropped, not queued.
    if (busy_ > 0) return;
    ++busy_;
    action();
    if (--busy_ > 0 || pendingState_ == 0) return;
    const int state = pendingState_;
    pendingState_ = 0;
    // The action may already have ended the review (SignAll calls ChangeState), so a deferred end
    // applies only if it is still running.
    if (state_ == FRAME_RUNNING) ChangeState(state);
}

void VedrixBatchFrame::closeEvent(QCloseEvent* event)
{
    // The window never closes by itself: a close becomes a FRAME_CLOSED request, and
    // RunInteractive hides the frame.
    event->ignore();
    RequestEnd(FRAME_CLOSED);
}

void VedrixBatchFrame::FillList()
{
    list_->clear();
    for (const BatchDocument& d : *run_.documents) {
        // Column 0 holds the index text that ElementOfRow matches on.
        auto* row = new QTreeWidgetItem({d.index, d.label});
        row->setData(0, IMAGE_ROLE, int(PENDING));
        row->setIcon(0, platform::ResourceIcon(ROW_ICONS[PENDING]));
        list_->addTopLevelItem(row);
    }
}

// Rows find their document by the index text; with equal texts the first document is the one.
BatchDocument* VedrixBatchFrame::ElementOfRow(int row) const
{
    QTreeWidgetItem* item = list_->topLevelItem(row);
    // With no current item the row is -1, which finds no item and gives null.
    if (!item) return nullptr;
    for (BatchDocument& d : *run_.documents)
        if (d.index == item->text(0)) return &d;
    return nullptr;
}

void VedrixBatchFrame::SelectRow(int row)
{
    if (QTreeWidgetItem* item = list_->topLevelItem(row)) {
        list_->setCurrentItem(item);
        ShowPreview();
    }
}

void VedrixBatchFrame::Message(const QString& text)
{
    platform::ShowMessageBox(platform::HwndFromWidget(this), text.toStdString(), std::string(), platform::MB_OK);
}

void VedrixBatchFrame::ShowPreview()
{
    const int row = list_->indexOfTopLevelItem(list_->currentItem());
    BatchDocument* element = ElementOfRow(row);
    if (!element) return;
    // A document that cannot be shown leaves the pane empty and is the one a decision applies to.
    auto failed = [this, row](const QString& text) {
        ClearDocument();
        document_.listIndex = row;
        Message(text);
    };
    QString path;
    if (!WritePrivateFile(element->content, QStringLiteral(".tmp"), path))
        return failed(QStringLiteral("Tipo di file non riconosciuto"));
    int kind = -1;
    // A missing callback or a nonzero return leaves kind -1, which is reported as an unrecognised
    // type.
    if (!run_.fileKind || run_.fileKind(path, kind) != 0) kind = -1;
    // fileKind may wait while end requests are served; if one is pending, the copy is dropped and
    // the end applies once Handle returns.
    if (EndPending()) {
        QFile::remove(path);
        return;
    }
    clientkit::DocumentStruct document;
    document.kind = kind;
    QString openError;
    if (kind == 0) {
        // A PDF is shown as its pages; anything else as the XML a batch holds.
        const QString shown = path + (element->content.startsWith("%PDF-") ? ".pdf" : ".xml");
        QFile::remove(shown);
        QFile::rename(path, shown);
        document.path = shown;
    } else if (kind == 1) {
        QFile::rename(path, path + ".p7m");
        QStringList files;
        // A missing openSigned counts as a failed open.
        const int opened = run_.openSigned ? run_.openSigned(path + ".p7m", files, document.report, openError) : -1;
        if (EndPending()) {
            for (const QString& f : files) QFile::remove(f);
            QFile::remove(path + ".p7m");
            return;
        }
        // Every extracted file and the envelope are removed before the message is shown.
        if (opened != 0 || files.isEmpty()) {
            for (const QString& f : files) QFile::remove(f);
            QFile::remove(path + ".p7m");
            return failed(QStringLiteral("Non è possibile visualizzare il contenuto della busta di firma selezionata"));
        }
        // The envelope and each renamed content file go into tempFiles so that ClearDocument
        // removes them all; the first content file is the one shown.
        document.tempFiles << path + ".p7m";
        for (const QString& f : files) {
            QFile::remove(f + ".xml");
            QFile::rename(f, f + ".xml");
            document.tempFiles << f + ".xml";
        }
        document.path = files.first() + ".xml";
    } else {
        QFile::remove(path);
        return failed(QStringLiteral("Tipo di file non riconosciuto"));
    }
    document.operation = OPERATION_SIGN;
    document.listIndex = row;
    ShowDocumentPane();
    // The pane comes first so that browser_ points to the current browser before ClearDocument
    // empties it and removes the previous document's files.
    ClearDocument();  // empties the browser too
    document_ = document;
    NavigateToDocument();
    // The open succeeded, so its error text is shown as a warning after the document appears.
    if (kind == 1 && !openError.isEmpty()) Message(openError);
}

void VedrixBatchFrame::NavigateToDocument()
{
    if (browser_) browser_->Navigate(document_.path);
    platform::SetControlText(documentPane_, 10161, "Premere Procedi per avviare l'operazione; Annulla per abbandonare");
    // kind is 0 or 1 here, so only envelopes offer their signatures.
    if (QWidget* details = platform::FindControl(documentPane_, 10170)) details->setEnabled(document_.kind != 0);
}

void VedrixBatchFrame::Decide(int status, int image)
{
    const int row = document_.listIndex;
    if (BatchDocument* element = ElementOfRow(row)) element->status = status;
    if (QTreeWidgetItem* item = list_->topLevelItem(row)) {
        item->setData(0, IMAGE_ROLE, image);
        item->setIcon(0, platform::ResourceIcon(ROW_ICONS[image]));
    }
    const int rows = list_->topLevelItemCount();
    // The search wraps around: with 4 rows and row 2 it checks 3, 0, 1, then 2, which was just
    // marked and is no longer pending.
    for (int step = 1; step <= rows; ++step) {
        const int next = (row + step) % rows;
        if (list_->topLevelItem(next)->data(0, IMAGE_ROLE).toInt() == PENDING) return SelectRow(next);
    }
    // With no pending row left, this behaves like the accept-all button.
    AcceptDocument(true);
}

void VedrixBatchFrame::AcceptDocument(bool all)
{
    if (!all) return Decide(1, ACCEPTED);
    // Status 1 means accepted; if nothing was accepted, a message is shown in place of the
    // summary.
    const bool any = std::any_of(run_.documents->begin(), run_.documents->end(), [](const BatchDocument& d) { return d.status == 1; });
    if (any) ShowSummaryPane();
    else Message(QStringLiteral("Non ci sono elementi da firmare"));
}

void VedrixBatchFrame::SkipDocument()
{
    Decide(0, EXCLUDED);
}

void VedrixBatchFrame::ClearDocument()
{
    // The shown copies are the frame's own temporary files.
    if (!document_.path.isEmpty() && clientkit::IsInsideClientTempFolder(document_.path)) QFile::remove(document_.path);
    for (const QString& f : document_.tempFiles)
        if (clientkit::IsInsideClientTempFolder(f)) QFile::remove(f);
    document_ = clientkit::DocumentStruct();
    if (browser_) browser_->Clear();
}

void VedrixBatchFrame::SetPane(QWidget* pane)
{
    if (pane_) {
        pane_->hide();
        // deleteLater, because the handler that asked for the swap may be running in a slot of the
        // old pane; the review's own loop deletes it afterwards.
        pane_->deleteLater();
    }
    if (treeMenu_) treeMenu_->CloseDetails();
    treeMenu_ = nullptr;
    // These all belong to the old tree or pane, so they are dropped with it.
    browser_ = nullptr;
    loader_.reset();
    nodes_.reset();
    pane_ = pane;
    right_->layout()->addWidget(pane);
    pane->show();
}

void VedrixBatchFrame::ShowDocumentPane()
{
    // When the document pane is already shown, it and its browser are kept, and ShowPreview only
    // navigates.
    if (documentPane_ && pane_ == documentPane_) return;
    QDialog* form = EmbeddedForm(10154, right_);
    if (!form) return;
    // The browser may be null; the resize function and NavigateToDocument both check for it.
    clientkit::SimpleBrowser_Example* browser = clientkit::SimpleBrowser::CreateFromControl(form, 10160);
    if (browser) {
        browser->SetNotifySink([](const clientkit::SimpleBrowserNotify&) { return 0; });
        browser->SetOpenQuestion(QString::fromUtf8(OPEN_EXTERNALLY_QUESTION));
    }
    OnClick(form, 10156, this, [this] { Handle([this] { AcceptDocument(false); }); });
    OnClick(form, 10157, this, [this] { Handle([this] { SkipDocument(); }); });
    OnClick(form, 10158, this, [this] { Handle([this] { ChangeState(FRAME_CLOSED); }); });
    OnClick(form, 10155, this, [this] { Handle([this] { AcceptDocument(true); }); });
    OnClick(form, 10170, this, [this] { Handle([this] { ShowSignatures(); }); });
    // The person's own program for XML, in place of a fixed editor.
    OnClick(form, 10159, this, [this] { QDesktopServices::openUrl(QUrl::fromLocalFile(document_.path)); });
    // Watched before it joins the frame: it takes its first size there.
    new Resized(form, [form, browser] {
        const int w = form->width(), h = form->height();
        // The browser stretches to 20 px from the right and leaves 150 px below. A 800x600 form
        // with the browser at (10,10) gives it 770x440, never less than 10 in either direction.
        if (browser) browser->setGeometry(browser->x(), browser->y(), std::max(10, w - 20 - browser->x()), std::max(10, h - 150 - browser->y()));
        if (QWidget* prompt = platform::FindControl(form, 10161))
            prompt->setGeometry(prompt->x(), h - 130, std::max(prompt->width(), w - 20 - prompt->x()), prompt->height());
        // Two rows as the form places its buttons: the per-document ones above, Procedi and
        // Annulla Tutto below.
        MoveTo(form, {10156, 10157, 10159, 10170}, h - 100);
        MoveTo(form, {10155, 10158}, h - 60);
    });
    SetPane(form);
    documentPane_ = form;
    browser_ = browser;
}

void VedrixBatchFrame::ShowTreePane()
{
    // If the tree pane is already current, it is only emptied. Its close button is hidden because
    // no signatures are being shown.
    if (QTreeWidget* tree = SignatureTree()) {
        tree->clear();
        loader_.reset();
        if (QWidget* close = platform::FindControl(treePane_, TREE_CLOSE)) close->hide();
        return;
    }
    auto* pane = new QWidget(right_);
    auto* tree = new QTreeWidget(pane);
    tree->setHeaderHidden(true);
    auto* close = new QPushButton(QStringLiteral("Chiudi"), pane);
    platform::SetControlId(close, TREE_CLOSE);
    platform::SetControlId(tree, 10114);
    close->hide();
    connect(close, &QPushButton::clicked, this, [this] { Handle([this] { ShowDocumentAgain(); }); });
    new Resized(pane, [pane, tree, close] {
        tree->setGeometry(0, 0, pane->width(), std::max(10, pane->height() - 120));
        close->setGeometry(20, pane->height() - 105, 100, 35);
    });
    SetPane(pane);
    treePane_ = pane;
    nodes_ = std::make_unique<clientkit::TreeWidgetReport>(tree);
    // The menu reads loader_ through a callback, so it always sees the loader currently held;
    // closing the view calls ClearView.
    treeMenu_ = new clientkit::ReportTreeMenu(tree, [this] { return loader_.get(); }, [this] { ClearView(); });
    treeMenu_->SetDetailsPolicy(DetailsPolicyOf(Viewer::Vedrix));
    // The open menu is a handler too: the pane it belongs to stays while it is open.
    disconnect(tree, &QWidget::customContextMenuRequested, treeMenu_, nullptr);
    connect(tree, &QWidget::customContextMenuRequested, this, [this](const QPoint& p) {
        Handle([this, p] { treeMenu_->OnRClick(p); });
    });
}

QTreeWidget* VedrixBatchFrame::SignatureTree() const
{
    return treePane_ && pane_ == treePane_ ? treePane_->findChild<QTreeWidget*>() : nullptr;
}

// "Chiudi vista": the tree emptied and the document let go (its copies are the frame's own);
// the person picks the next one from the list.
void VedrixBatchFrame::ClearView()
{
    if (QTreeWidget* tree = SignatureTree()) tree->clear();
    if (QWidget* close = platform::FindControl(treePane_, TREE_CLOSE)) close->hide();
    treeMenu_->CloseDetails();
    loader_.reset();
    ClearDocument();
}

void VedrixBatchFrame::ShowSignatures()
{
    // The document is set aside while the tree pane replaces the document pane, then restored so
    // that ShowDocumentAgain can return to it.
    const clientkit::DocumentStruct kept = document_;
    document_ = clientkit::DocumentStruct();  // its files stay for the way back
    ShowTreePane();
    document_ = kept;
    auto* tree = treePane_->findChild<QTreeWidget*>();
    // The tree is built from the document's report in view-only mode.
    loader_ = std::make_unique<CViewerTreeLoader>(Viewer::Vedrix, document_.report, OPERATION_VIEW_ONLY, document_.path);
    loader_->FillTree(*nodes_);
    tree->expandAll();
    // The close button leads back to the document through ShowDocumentAgain.
    if (QWidget* close = platform::FindControl(treePane_, TREE_CLOSE)) close->show();
}

void VedrixBatchFrame::ShowDocumentAgain()
{
    // The document pane is rebuilt, since the tree pane replaced it.
    ShowDocumentPane();
    NavigateToDocument();
}

void VedrixBatchFrame::ShowSummaryPane()
{
    if (summaryPane_ && pane_ == summaryPane_) return;
    // The summary shows no document, and the disabled list keeps rows from being chosen until the
    // person goes back.
    ClearDocument();
    QDialog* form = EmbeddedForm(10169, right_);
    if (!form) return;
    SetPane(form);
    summaryPane_ = form;
    list_->setEnabled(false);
    qsizetype accepted = 0;
    for (const BatchDocument& d : *run_.documents) accepted += d.status == 1;
    const qsizetype total = run_.documents->size();
    // With 5 documents and 3 accepted, the summary reads 5, 3 and 2. Rows still pending after
    // accept-all count among the discarded.
    platform::SetControlText(form, 10166, QString::fromUtf8(SUMMARY).arg(total).arg(accepted).arg(total - accepted).toStdString());
    OnClick(form, 10167, this, [this] { Handle([this] { SignAll(); }); });
    OnClick(form, 10168, this, [this] {
        Handle([this] {
            // Going back empties the summary text, re-enables the list and shows the tree pane
            // with no row selected.
            platform::SetControlText(summaryPane_, 10166, "");
            list_->setEnabled(true);
            ShowTreePane();
        });
    });
    // The text takes the lines it needs; the buttons follow below it.
    if (QWidget* text = platform::FindControl(form, 10166)) {
        text->adjustSize();
        // The buttons sit 20 px below the resized text.
        MoveTo(form, {10167, 10168}, text->geometry().bottom() + 20);
    }
}

void VedrixBatchFrame::SignAll()
{
    for (BatchDocument& d : *run_.documents) {
        // Only accepted documents are signed, in list order.
        if (d.status != 1) continue;
        const int result = run_.sign ? run_.sign(d) : -1;
        if (EndPending()) return;  // closed while the signature was made: nothing is handed out
        if (result != 0) {
            Message(QStringLiteral("Firma non riuscita (codice %1).").arg(result));
            // The first failure stops the run; later accepted documents stay unsigned, and
            // FRAME_FAILED clears what was signed.
            return ChangeState(FRAME_FAILED);
        }
    }
    ChangeState(FRAME_SIGNED);
}

}  // namespace viewers
