// Vedrix's review of a batch: the documents listed on the left, on the right the shown document
// (accept, exclude, its signatures, the whole batch abandoned), its signature tree, or the summary
// from which every accepted document is signed with the qualified key.
#pragma once

#include <QMainWindow>
#include <QPointer>

#include <functional>
#include <memory>

#include "clientkit/core/DocumentStruct.h"
#include "viewers/common/ViewerWindows.h"

class QDialog;
class QEventLoop;
class QTreeWidget;
class QTreeWidgetItem;

namespace clientkit {
class CXMLTreeLoader;
class ReportTreeMenu;
class SimpleBrowser;
class TreeWidgetReport;
}

namespace viewers {

class VedrixBatchFrame : public QMainWindow {
public:
    explicit VedrixBatchFrame(BatchRun& run);
    ~VedrixBatchFrame() override;

    // Shows the frame without taking the focus and runs until the state leaves FRAME_RUNNING;
    // the state it ended in.
    int RunInteractive();
    int GetState() const { return state_; }
    void ChangeState(int state);
    // Ends the review from outside the frame's own handlers (a close, the caller's Close): at
    // once, or when the handler that runs (and may wait for the service) returns.
    void RequestEnd(int state);
    // A handler runs (and may wait for the service); the frame takes no other meanwhile.
    bool Busy() const { return busy_ > 0; }

    void SelectRow(int row);
    void AcceptDocument(bool all);
    void SkipDocument();
    void ShowSignatures();
    void ShowDocumentAgain();
    void SignAll();
    QTreeWidget* List() const { return list_; }
    // The tree pane's tree and menu; null while another pane is shown.
    QTreeWidget* SignatureTree() const;
    clientkit::ReportTreeMenu* TreeMenu() const { return treeMenu_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    BatchDocument* ElementOfRow(int row) const;
    void FillList();
    void ShowPreview();
    // The document pane shows document_, its prompt and whether it has signatures to show.
    void NavigateToDocument();
    // Runs a handler of the frame; an end asked for meanwhile is applied when it returns.
    void Handle(const std::function<void()>& action);
    bool EndPending() const { return pendingState_ != 0; }
    void ClearView();
    void Decide(int status, int image);
    void ShowDocumentPane();
    void ShowTreePane();
    void ShowSummaryPane();
    void SetPane(QWidget* pane);
    void ClearDocument();
    void Message(const QString& text);

    BatchRun& run_;
    int state_ = FRAME_IDLE;
    QTreeWidget* list_ = nullptr;
    QWidget* right_ = nullptr;
    QPointer<QWidget> pane_;
    QPointer<QDialog> documentPane_;
    QPointer<QDialog> summaryPane_;
    QPointer<QWidget> treePane_;
    clientkit::SimpleBrowser* browser_ = nullptr;
    std::unique_ptr<clientkit::TreeWidgetReport> nodes_;
    std::unique_ptr<clientkit::CXMLTreeLoader> loader_;
    clientkit::DocumentStruct document_;
    QEventLoop* loop_ = nullptr;
    clientkit::ReportTreeMenu* treeMenu_ = nullptr;
    int busy_ = 0;
    int pendingState_ = 0;
};

}  // namespace viewers
