// The preview the viewer servers show before a document is signed, or to show a document: the
// document in the browser, proceed or cancel with the time-stamp choice for a signing operation,
// close otherwise, and the signature details of a signed document.
#pragma once

#include <QObject>
#include <QPointer>

#include "clientkit/core/DocumentStruct.h"
#include "clientkit/widgets/TreeXMLContent.h"

class QDialog;
class QWidget;

namespace clientkit {

class SimpleBrowser;

class SimpleBrowser_Dialog2 : public QObject {
public:
    explicit SimpleBrowser_Dialog2(QWidget* parent = nullptr);
    ~SimpleBrowser_Dialog2() override;

    void SetItemData(const DocumentStruct& document);
    void GetItemData(DocumentStruct& document) const;
    // How "Dettaglio Firma" shows the document's report.
    void SetReportStyle(const ReportViewStyle& style) { reportStyle_ = style; }
    // Runs the dialog (template 10118): 1 proceed (OK), 2 cancel or close; -1 when it cannot be built.
    int DoModal();
    QDialog* Window() const { return dialog_; }

    // 1 when there is nothing to show.
    int ShowDocument();
    void CloseDocument();

private:
    bool Create();
    void Layout();
    bool eventFilter(QObject* watched, QEvent* event) override;

    QWidget* parent_;
    QPointer<QDialog> dialog_;
    SimpleBrowser* browser_ = nullptr;
    DocumentStruct document_;
    ReportViewStyle reportStyle_;
};

}  // namespace clientkit
