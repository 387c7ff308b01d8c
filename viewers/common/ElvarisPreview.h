// Elvaris's preview of a document that is not an envelope: the document in the browser, then
// "Procedi" (with the time-stamp choice, unless the caller preset it) or "Annulla"; a view-only
// document has "Chiudi" alone. The choices go back in the document record.
#pragma once

#include <QObject>
#include <QPointer>

#include "clientkit/core/DocumentStruct.h"

class QDialog;
class QWidget;

namespace clientkit {
class SimpleBrowser;
}

namespace viewers {

class ElvarisPreview : public QObject {
public:
    explicit ElvarisPreview(QWidget* parent = nullptr);
    ~ElvarisPreview() override;

    void SetDocument(const clientkit::DocumentStruct& document);
    void GetDocument(clientkit::DocumentStruct& document) const;
    // platform::IDOK after "Procedi", IDCANCEL otherwise; -1 when the dialog cannot be built.
    int DoModal();
    QDialog* Window() const { return dialog_; }

    // 1 when there is nothing to show.
    int ShowDocument();
    void CloseDocument();
    void OnProcedi();

private:
    bool Create();
    void Layout();
    bool eventFilter(QObject* watched, QEvent* event) override;

    QWidget* parent_;
    QPointer<QDialog> dialog_;
    clientkit::SimpleBrowser* browser_ = nullptr;
    clientkit::DocumentStruct document_;
};

}  // namespace viewers
