/*
 * Builds the review window: a vertical splitter holds the list and the document pane side by side
 * on top, with the signature tree below. The window is sized to nine tenths of the primary screen
 * and centred. RunInteractive connects the service, fills the list and shows the frame, then spins
 * a local QEventLoop that SetState quits once the state leaves INTERACTIVE. Closing the window
 * cancels the review instead of destroying it. ReplaceRightPane swaps the right pane between the
 * document pane and the summary, and document_ and summary_ record which one is live, the other
 * being null.
 */
#include "clientkit/widgets/MultipleSignFrame.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QScreen>
#include <QSplitter>

#include "clientkit/widgets/DocumentPane.h"
#include "clientkit/widgets/MyTreeView.h"
#include "clientkit/widgets/Riepilogo.h"
#include "clientkit/widgets/RowListView.h"
#include "clientkit/widgets/WaitingSplash.h"
#include "platform/DialogControls.h"
#include "platform/MessageBox.h"
#include "platform/ResourceLibrary.h"

namespace clientkit {
namespace {

CMultipleSignFrame* hostFrame = nullptr;

// Pane identifiers of the frame's views.
constexpr int LIST_PANE_ID = 0xE900;
constexpr int DOCUMENT_PANE_ID = 0xE901;
constexpr int TREE_PANE_ID = 0xE910;

}  // namespace

void SetHostFrame(CMultipleSignFrame* frame)
{
    // The pointer is only stored; the frame is neither owned nor deleted through it.
    hostFrame = frame;
}

CMultipleSignFrame* HostFrame()
{
    return hostFrame;
}

CMultipleSignFrame::CMultipleSignFrame(ClientPrompts* prompts, QWidget* parent, const QDBusConnection& connection)
    : QMainWindow(parent), client_(prompts, connection)
{
    setObjectName(QStringLiteral("MultipleSignFrame"));
    setWindowIcon(platform::ResourceIcon(10162));
    outer_ = new QSplitter(Qt::Vertical, this);
    inner_ = new QSplitter(Qt::Horizontal, outer_);
    list_ = new CRowListView(this, inner_);
    platform::SetControlId(list_, LIST_PANE_ID);
    document_ = new SimpleBrowser_Dialog(this, inner_);
    platform::SetControlId(document_, DOCUMENT_PANE_ID);
    tree_ = new CMyTreeView(outer_);
    platform::SetControlId(tree_, TREE_PANE_ID);
    outer_->addWidget(inner_);
    outer_->addWidget(tree_);
    inner_->addWidget(list_);
    inner_->addWidget(document_);
    list_->setMinimumWidth(125);
    document_->setMinimumWidth(125);
    // The list gets 400 and the document pane 250; below, the upper row gets 450 and the tree 50,
    // as starting proportions.
    inner_->setSizes({400, 250});
    outer_->setSizes({450, 50});
    tree_->setMinimumHeight(10);
    setCentralWidget(outer_);
    document_->CreateBrowser();
    // Not reached now: a review or a signing run asks again before it starts.
    client_.Create();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect desktop = screen->availableGeometry();
        // For an available area of 1920x1080 the frame becomes 1728x972, then its centre is moved
        // onto the desktop's centre.
        resize(desktop.width() * 9 / 10, desktop.height() * 9 / 10);
        move(desktop.center() - rect().center());
    }
}

CMultipleSignFrame::~CMultipleSignFrame()
{
    // The splash a review started lives as long as the frame.
    StartWaitingSplash(false);
    // Cleared only while it still names this frame, so a frame set afterwards is kept.
    if (hostFrame == this) hostFrame = nullptr;
}

void CMultipleSignFrame::SetState(int state)
{
    state_ = state;
    // Quitting returns control to RunInteractive just after loop.exec.
    if (loop_ && state_ != INTERACTIVE) loop_->quit();
}

void CMultipleSignFrame::ChangeState(int state)
{
    list_->setEnabled(true);
    tree_->setEnabled(true);
    list_->Empty();
    // With SIGNED, the document, the tree and the basket are kept; any other state closes both
    // panes' documents and resets the basket.
    if (state != SIGNED) {
        if (document_) document_->CloseDocument();
        tree_->CloseDocument();
        basket_.Reset();
    }
    SetState(state);
}

void CMultipleSignFrame::ReplaceRightPane(QWidget* pane)
{
    QWidget* old = inner_->widget(1);
    // The sizes are saved so the new pane takes over the old one's width.
    const QList<int> sizes = inner_->sizes();
    // A pane made as the splitter's child would already be its third widget.
    pane->setParent(nullptr);
    inner_->replaceWidget(1, pane);
    pane->show();
    pane->setMinimumWidth(125);
    inner_->setSizes(sizes);
    // Deletion is deferred, so a pane whose own signal led here is not destroyed while its code is
    // still running.
    if (old) old->deleteLater();
}

void CMultipleSignFrame::ShowDocumentPane()
{
    list_->setEnabled(true);
    tree_->setEnabled(true);
    // A new document pane is built only when the summary replaced it; the list then selects its
    // first row in either case.
    if (!document_) {
        auto* pane = new SimpleBrowser_Dialog(this);
        platform::SetControlId(pane, DOCUMENT_PANE_ID);
        ReplaceRightPane(pane);
        document_ = pane;
        // The summary is scheduled for deletion by ReplaceRightPane, so the pointer to it is
        // dropped now.
        summary_ = nullptr;
        document_->CreateBrowser();
    }
    list_->SelectRow(0);
}

void CMultipleSignFrame::ShowSummaryPane()
{
    if (document_) document_->CloseDocument();
    tree_->CloseDocument();
    list_->setEnabled(false);
    tree_->setEnabled(false);
    auto* summary = new CIRiepilogo(this, this);
    platform::SetControlId(summary, DOCUMENT_PANE_ID);
    ReplaceRightPane(summary);
    // The document pane is now scheduled for deletion, so the pointer to it is dropped.
    document_ = nullptr;
    summary_ = summary;
    summary_->OnInitialUpdate();
}

bool CMultipleSignFrame::ConnectService()
{
    // A Create result of 0 counts as connected.
    if (client_.IsConnected() || client_.Create() == 0) return true;
    QString text = QString::fromStdString(platform::ResourceString(210));
    // The %s in string 210 becomes the frame's caption.
    text.replace(QLatin1String("%s"), windowTitle());
    platform::ShowMessageBox(nullptr, text.toStdString(), windowTitle().toStdString(), platform::MB_OK);
    return false;
}

void CMultipleSignFrame::RunInteractive()
{
    // Without the service nothing could be shown or signed: the review stops before it starts.
    if (!ConnectService()) {
        SetState(STOPPED);
        basket_.pendingResults = 0;
        return;
    }
    StartWaitingSplash(true);
    SetState(INTERACTIVE);
    list_->FillList();
    show();
    ShowDocumentPane();
    QEventLoop loop;
    loop_ = &loop;
    // If FillList or the panes already moved the state away from INTERACTIVE, SetState found no
    // loop to quit, and exec would wait with nothing left to end it.
    if (state_ == INTERACTIVE) loop.exec();
    // Cleared so later SetState calls do not reach the local loop after it is gone.
    loop_ = nullptr;
    hide();
}

void CMultipleSignFrame::closeEvent(QCloseEvent* event)
{
    // The window stays for the next basket; the review ends.
    event->ignore();
    // ChangeState(CANCELLED) goes through SetState, which quits the review loop.
    StartWaitingSplash(false);
    ChangeState(CANCELLED);
}

}  // namespace clientkit
