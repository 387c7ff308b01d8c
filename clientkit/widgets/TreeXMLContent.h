// The result-tree dialog: a whole verification report as a tree with the node images, a context
// menu for details, certificates and expanding, and a close button.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

#include "clientkit/core/ReportLoader.h"
#include "clientkit/widgets/Dettagli.h"
#include "clientkit/widgets/SignatureTree.h"

class QDialog;
class QTreeWidget;
class QWidget;

namespace clientkit {

class ReportTreeMenu;

// How a program shows reports in this dialog: its own reading of the report, its details
// dialogs and the hint under the tree; the kit's where left empty.
struct ReportViewStyle {
    std::function<std::unique_ptr<CXMLTreeLoader>(const QString& report)> makeLoader;
    DetailsPolicy details;
    QString hint;
};

class CTreeXMLContent : public QObject {
public:
    // Mode 0: built from a report text.
    CTreeXMLContent(const QString& report, QWidget* parent);
    // Mode 1: built with a document; the document's values are kept for its owner, the dialog
    // shows the report alike.
    struct DocumentValues {
        QString path;
        int first = 0;
        int second = 0;
        QString text;
        int third = 0;
    };
    CTreeXMLContent(const DocumentValues& document, const QString& report, QWidget* parent);
    ~CTreeXMLContent() override;

    int Mode() const { return mode_; }
    const DocumentValues& Document() const { return document_; }

    // Builds and fills the dialog (template 10120); false when it cannot be built.
    bool Create();
    int DoModal();
    QDialog* Window() const { return dialog_; }
    QTreeWidget* Tree() const { return tree_; }

    // The context menu of the tree; null before Create.
    ReportTreeMenu* Menu() const { return menu_; }
    void ReleaseTree();
    // Before Create.
    void SetStyle(const ReportViewStyle& style) { style_ = style; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Layout();

    QString report_;
    QWidget* parent_;
    int mode_ = 0;
    DocumentValues document_;
    QPointer<QDialog> dialog_;
    QTreeWidget* tree_ = nullptr;
    ReportTreeMenu* menu_ = nullptr;
    std::unique_ptr<TreeWidgetReport> nodes_;
    std::unique_ptr<CXMLTreeLoader> loader_;
    ReportViewStyle style_;
};

}  // namespace clientkit
