// The signature tree as the views show it: a QTreeWidget behind the report loader's tree
// interface, with the 40 node images, the mark of a node chosen for the next signature, and the
// node operations the tree view and the result dialog share.
#pragma once

#include <QIcon>
#include <QString>

#include <array>
#include <vector>

#include "clientkit/core/ReportLoader.h"
#include "clientkit/core/ReportTree.h"
#include "clientkit/core/StrutturaDati.h"

class QAction;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;

namespace clientkit {

inline constexpr int NODE_IMAGE_COUNT = 40;
// The resource icon of each node image, in image order.
const std::array<int, NODE_IMAGE_COUNT>& NodeIconIds();
inline constexpr int MARK_ICON_ID = 10138;

class TreeWidgetReport : public ReportTree {
public:
    explicit TreeWidgetReport(QTreeWidget* tree);

    static QTreeWidgetItem* Item(ReportItem item);
    static ReportItem Handle(QTreeWidgetItem* item);

    ReportItem InsertItem(ReportItem parent, const QString& text, int image) override;
    QString ItemText(ReportItem item) const override;
    void SetItemText(ReportItem item, const QString& text) override;
    int ItemImage(ReportItem item) const override;
    void SetItemImage(ReportItem item, int image) override;
    quintptr ItemData(ReportItem item) const override;
    void SetItemData(ReportItem item, quintptr data) override;
    int AddDocumentIcon(const QString& documentPath) override;

    // The mark of a node chosen for the next signature (the state image of the node).
    void SetMarked(QTreeWidgetItem* item, bool marked);
    static bool IsMarked(const QTreeWidgetItem* item);
    static int Image(const QTreeWidgetItem* item);

private:
    void ShowIcon(QTreeWidgetItem* item) const;
    QTreeWidget* tree_;
    std::vector<QIcon> images_;
    QIcon mark_;
};

// The node's detail record in loader, or null.
const StrutturaDati* NodeDetails(const CXMLTreeLoader* loader, const QTreeWidgetItem* item);
// A details dialog's title: the node's text up to its first colon.
QString DetailsTitle(const QString& nodeText);
// The expand command's caption on an expanded and on a collapsed node.
struct ExpandCaptions {
    QString expanded = QStringLiteral("&Chiudi tutto");
    QString collapsed = QStringLiteral("&Espandi tutto");
};
// The item under the pointer becomes the current one; whether it has children, with the expand
// command's caption following its state.
bool UpdateExpandItem(QTreeWidget* tree, QTreeWidgetItem* underPointer, QAction* expandCommand,
                      const ExpandCaptions& captions = {});
// Expands the current item and every item visible after it, or collapses them all when the
// current item is expanded.
void ExpandAllFrom(QTreeWidget* tree);
// Shows a base64 DER certificate over owner: -1 for an empty text, else 0 (nothing shown when
// it does not decode).
int ShowCertificate(QWidget* owner, const QString& base64);
// Shows the certificate of each certificate row in turn. The rows are taken by value: each view
// runs a nested loop in which the tree that held them may close.
void ShowCertificates(QWidget* owner, StrutturaDati rows);

}  // namespace clientkit
