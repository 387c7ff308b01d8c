// The preview the viewer servers show before a document is signed, or to show a document: the
// document in the browser, proceed or cancel with the time-stamp choice for a signing operation,
// close otherwise, and the signature details of a signed document.
#pragma once

#include "clientkit/widgets/BrowserDialog.h"
#include "clientkit/widgets/TreeXMLContent.h"

namespace clientkit {

class SimpleBrowser_Dialog2 : public BrowserDialog {
public:
    explicit SimpleBrowser_Dialog2(QWidget* parent = nullptr);

    void SetItemData(const DocumentStruct& document) { KeepDocument(document); }
    void GetItemData(DocumentStruct& document) const { CopyDocument(document); }
    // How "Dettaglio Firma" shows the document's report.
    void SetReportStyle(const ReportViewStyle& style) { reportStyle_ = style; }
    // Runs the dialog (template 10118): 1 proceed (OK), 2 cancel or close; -1 when it cannot be built.
    int DoModal();

    // 1 when there is nothing to show.
    int ShowDocument();

private:
    void ConnectButtons() override;

    ReportViewStyle reportStyle_;
};

}  // namespace clientkit
