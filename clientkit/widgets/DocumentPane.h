// The document pane of the signing frame: the browser with the shown document, a hint, and the
// review buttons (accept, skip, accept all, cancel). It holds the record of the shown document,
// whose temporary files it deletes when it closes it.
#pragma once

#include <QWidget>

#include <memory>

#include "clientkit/core/DocumentStruct.h"
#include "clientkit/core/LockedDocuments.h"

namespace clientkit {

class CMultipleSignFrame;
class SimpleBrowser;

class SimpleBrowser_Dialog : public QWidget {
public:
    explicit SimpleBrowser_Dialog(CMultipleSignFrame* frame, QWidget* parent = nullptr);
    ~SimpleBrowser_Dialog() override;

    bool CreateBrowser();
    void SetDocument(const DocumentStruct& document);
    // 1 when the file cannot be locked against writers (it is shown all the same).
    int LockDocument(bool lock);
    // 1 when there is nothing to show.
    int ShowDocument();
    void CloseDocument();
    const DocumentStruct* GetDocumentRecord() const { return document_.get(); }
    QString GetDocumentPath() const { return document_ ? document_->path : QString(); }
    SimpleBrowser* Browser() const { return browser_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void Layout();

    CMultipleSignFrame* frame_;
    QWidget* form_ = nullptr;
    SimpleBrowser* browser_ = nullptr;
    QString shownPath_;
    HeldDocumentLock lock_;
    std::unique_ptr<DocumentStruct> document_;
};

}  // namespace clientkit
