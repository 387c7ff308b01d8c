// The window in which the user reviews a basket of documents before they are signed in one pass:
// the list of documents, the shown document, its signature tree, and the summary once every
// document is decided. The basket server owns one frame, fills its basket and runs the review
// in a nested loop, which ends when the state leaves 20 (interactive).
#pragma once

#include <QMainWindow>

#include <memory>

#include "clientkit/core/BasketStruct.h"
#include "clientkit/core/QVWrapperClient.h"

class QEventLoop;
class QSplitter;

namespace clientkit {

class CIRiepilogo;
class CMyTreeView;
class CRowListView;
class SimpleBrowser_Dialog;

class CMultipleSignFrame : public QMainWindow {
public:
    enum State { READY = 10, INTERACTIVE = 20, STOPPED = 30, CANCELLED = 40, SIGNED = 50 };

    // prompts: who answers the service client's own questions (none when null); connection: the
    // bus of the signing service.
    explicit CMultipleSignFrame(ClientPrompts* prompts = nullptr, QWidget* parent = nullptr,
                                const QDBusConnection& connection = QDBusConnection::sessionBus());
    ~CMultipleSignFrame() override;

    BasketStruct& Basket() { return basket_; }
    CQVWrapperClient& Client() { return client_; }
    int GetState() const { return state_; }
    void SetState(int state);
    // Enables the panes, empties the list, empties the basket unless the state is 50, stores it.
    void ChangeState(int state);

    // Reaches the signing service when it is not reached yet; when it cannot be, shows string 210
    // with the frame's caption and answers false.
    bool ConnectService();
    // Shows the frame and runs the review until the state leaves 20; the frame is hidden again.
    // Without the service (ConnectService) the review stops at once: state 30.
    void RunInteractive();
    void ShowDocumentPane();
    void ShowSummaryPane();

    CRowListView* ListView() const { return list_; }
    CMyTreeView* TreeView() const { return tree_; }
    SimpleBrowser_Dialog* DocumentPane() const { return document_; }
    CIRiepilogo* SummaryPane() const { return summary_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void ReplaceRightPane(QWidget* pane);

    BasketStruct basket_;
    SimpleBrowser_Dialog* document_ = nullptr;
    CMyTreeView* tree_ = nullptr;
    CIRiepilogo* summary_ = nullptr;
    CRowListView* list_ = nullptr;
    CQVWrapperClient client_;
    int state_ = READY;
    QSplitter* outer_ = nullptr;
    QSplitter* inner_ = nullptr;
    QEventLoop* loop_ = nullptr;
};

// The process's frame, set by its host (the basket server, a test): the summary's loop reaches
// the frame through it when it runs without a window.
void SetHostFrame(CMultipleSignFrame* frame);
CMultipleSignFrame* HostFrame();

}  // namespace clientkit
