// Elvaris's preview of a document that is not an envelope: the document in the browser, then
// "Procedi" (with the time-stamp choice, unless the caller preset it) or "Annulla"; a view-only
// document has "Chiudi" alone. The choices go back in the document record.
#pragma once

#include "clientkit/widgets/BrowserDialog.h"

namespace viewers {

class ElvarisPreview : public clientkit::BrowserDialog {
public:
    explicit ElvarisPreview(QWidget* parent = nullptr);

    void SetDocument(const clientkit::DocumentStruct& document) { KeepDocument(document); }
    void GetDocument(clientkit::DocumentStruct& document) const { CopyDocument(document); }
    // platform::IDOK after "Procedi", IDCANCEL otherwise; -1 when the dialog cannot be built.
    int DoModal();

    // 1 when there is nothing to show.
    int ShowDocument() { return Show(document_.path); }
    void OnProcedi();

private:
    void ConnectButtons() override;
};

}  // namespace viewers
