// The result-tree dialog: a whole verification report as a tree with the node images, a context
// menu for details, certificates and expanding, and a close button.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

#include "clientkit/core/ReportLoader.h"
#include "clientkit/widgets/Dettagli.h"
#include "clientkit/widgets/SignatureTree.h"

class QDialog;
class QMenu;
class QTreeWidget;
class QWidget;

namespace clientkit {

class CTreeXMLContent : public QObject {
public:
    CTreeXMLContent(const QString& report, QWidget* parent);
    // Opened from a document preview: its values are kept for the program that asks.
    CTreeXMLContent(const QString& documentPath, int kind, int operation, const QString& report, QWidget* parent);
    ~CTreeXMLContent() override;

    // Builds and fills the dialog (template 10120); false when it cannot be built.
    bool Create();
    int DoModal();
    QDialog* Window() const { return dialog_; }
    QTreeWidget* Tree() const { return tree_; }

    // The context menu's commands on the current node.
    void OnViewDetails();
    void OnViewCertificate();
    void OnExpandAll();
    void ReleaseTree();
    void SetDetailsPolicy(const DetailsPolicy& policy) { detailsPolicy_ = policy; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void OnRClick(const QPoint& position);
    void Layout();

    QString report_;
    QString documentPath_;
    int kind_ = 0;
    int operation_ = 0;
    bool withDocument_ = false;
    QWidget* parent_;
    QPointer<QDialog> dialog_;
    QTreeWidget* tree_ = nullptr;
    QMenu* menu_ = nullptr;
    std::unique_ptr<TreeWidgetReport> nodes_;
    std::unique_ptr<CXMLTreeLoader> loader_;
    std::vector<QPointer<QDialog>> details_;
    DetailsPolicy detailsPolicy_;
};

}  // namespace clientkit
