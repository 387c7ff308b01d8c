/*
 * TreeWidgetReport puts a QTreeWidget behind the ReportTree handle interface: a handle is the item
 * pointer itself, and ROOT_ITEM stands for the tree's top level. Each item keeps its image index,
 * data word and mark flag in user roles of column 0. ShowIcon rebuilds the visible icon from image
 * index and mark whenever either changes. The image list starts with the NODE_IMAGE_COUNT resource
 * icons, and AddDocumentIcon appends one icon per document after them. The free functions serve
 * the tree view and the result dialog: detail lookup, dialog titles, the expand command and
 * certificate display.
 */
#include "clientkit/widgets/SignatureTree.h"

#include <QAction>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QHeaderView>
#include <QMimeDatabase>
#include <QPainter>
#include <QPixmap>
#include <QStyledItemDelegate>
#include <QTreeWidget>

#include <algorithm>

#include "clientkit/core/Base64Coder.h"
#include "platform/CertificateView.h"
#include "platform/GuiThread.h"
#include "platform/ResourceLibrary.h"

namespace clientkit {
namespace {

// Roles past Qt::UserRole, so they never collide with the roles Qt itself reads, such as display
// or decoration.
constexpr int IMAGE_ROLE = Qt::UserRole + 1;
constexpr int DATA_ROLE = Qt::UserRole + 2;
constexpr int MARK_ROLE = Qt::UserRole + 3;
constexpr int ICON_SIZE = 32;

// A node's text wrapped within the tree's width, so that the verdict at the end of a long line is
// read without scrolling sideways. The view asks for an item's height without a width: the
// width is the column's, less the indentation in front of the item.
class WrappedNodeText : public QStyledItemDelegate {
public:
    // Parented to the tree, so the tree owns the delegate and deletes it.
    explicit WrappedNodeText(QTreeView* tree) : QStyledItemDelegate(tree), tree_(tree)
    {
        // A new width wraps the texts anew.
        connect(tree->header(), &QHeaderView::sectionResized, this, [this] { emit sizeHintChanged({}); });
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // The style wraps only within a valid rectangle.
        QStyleOptionViewItem within = option;
        // Example: a 300-pixel column, a decorated root and an indentation of 20 give 280 for a
        // top-level item and 260 for its child. std::max keeps the width at least 1 when the
        // indentation is wider than the column.
        within.rect = QRect(0, 0, std::max(1, tree_->columnWidth(index.column()) - Indentation(index)), 1);
        return QStyledItemDelegate::sizeHint(within, index);
    }

private:
    int Indentation(const QModelIndex& index) const
    {
        // Only column 0 is indented.
        if (index.column() != 0) return 0;
        int depth = tree_->rootIsDecorated() ? 1 : 0;
        for (QModelIndex parent = index.parent(); parent.isValid(); parent = parent.parent()) ++depth;
        return depth * tree_->indentation();
    }

    QTreeView* tree_;
};

}  // namespace

// The position in this table is the image index that InsertItem and SetItemImage take; the
// constructor loads the icons in this order.
const std::array<int, NODE_IMAGE_COUNT>& NodeIconIds()
{
    static const std::array<int, NODE_IMAGE_COUNT> ids = {
        10019, 10020, 10021, 10022, 10023, 10024, 10025, 10026, 10027, 10028,  // 0-9
        10031, 10032, 10033, 10034,                                            // 10-13
        10036, 10037, 10038, 10039,                                            // 14-17
        10029, 10043, 10045, 10041,                                            // 18-21
        10138,                                                                 // 22
        10131, 10132, 10133, 10134,                                            // 23-26
        10136, 10135, 10137, 10189,                                            // 27-30
        10208, 10209, 10210, 10211, 10212, 10213,                              // 31-36
        10215, 10216, 10214};                                                  // 37-39
    return ids;
}

TreeWidgetReport::TreeWidgetReport(QTreeWidget* tree) : tree_(tree)
{
    // images_[i] is image i for i below NODE_IMAGE_COUNT; document icons from AddDocumentIcon
    // follow at 40 and up.
    for (int id : NodeIconIds()) images_.push_back(platform::ResourceIcon(id));
    mark_ = platform::ResourceIcon(MARK_ICON_ID);
    tree_->setIconSize(QSize(ICON_SIZE, ICON_SIZE));
    // Long signer names and verdicts are read whole, in as many lines as they take.
    tree_->header()->setStretchLastSection(true);
    tree_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tree_->setUniformRowHeights(false);
    tree_->setWordWrap(true);
    tree_->setItemDelegate(new WrappedNodeText(tree_));
}

QTreeWidgetItem* TreeWidgetReport::Item(ReportItem item)
{
    // Used only on real items; every member checks for ROOT_ITEM first, because it is not an item.
    return reinterpret_cast<QTreeWidgetItem*>(item);
}

ReportItem TreeWidgetReport::Handle(QTreeWidgetItem* item)
{
    return reinterpret_cast<ReportItem>(item);
}

ReportItem TreeWidgetReport::InsertItem(ReportItem parent, const QString& text, int image)
{
    // A ROOT_ITEM parent makes a top-level item of tree_; any other handle makes a child of that
    // item.
    QTreeWidgetItem* item = parent == ROOT_ITEM ? new QTreeWidgetItem(tree_) : new QTreeWidgetItem(Item(parent));
    item->setText(0, text);
    item->setData(0, IMAGE_ROLE, image);
    // A fresh item reads 0 from ItemData until SetItemData gives it a key.
    item->setData(0, DATA_ROLE, QVariant::fromValue<quintptr>(0));
    ShowIcon(item);
    return Handle(item);
}

QString TreeWidgetReport::ItemText(ReportItem item) const
{
    // The root has no text, image or data: reads give an empty string, -1 and 0, and writes are
    // ignored.
    return item == ROOT_ITEM ? QString() : Item(item)->text(0);
}

void TreeWidgetReport::SetItemText(ReportItem item, const QString& text)
{
    if (item != ROOT_ITEM) Item(item)->setText(0, text);
}

int TreeWidgetReport::ItemImage(ReportItem item) const
{
    return item == ROOT_ITEM ? -1 : Image(Item(item));
}

void TreeWidgetReport::SetItemImage(ReportItem item, int image)
{
    if (item == ROOT_ITEM) return;
    Item(item)->setData(0, IMAGE_ROLE, image);
    ShowIcon(Item(item));
}

quintptr TreeWidgetReport::ItemData(ReportItem item) const
{
    return item == ROOT_ITEM ? 0 : Item(item)->data(0, DATA_ROLE).value<quintptr>();
}

void TreeWidgetReport::SetItemData(ReportItem item, quintptr data)
{
    if (item != ROOT_ITEM) Item(item)->setData(0, DATA_ROLE, QVariant::fromValue(data));
}

int TreeWidgetReport::AddDocumentIcon(const QString& documentPath)
{
    // The desktop's icon for the file's type; the plain-content image when the desktop has none.
    QIcon icon = QFileIconProvider().icon(QFileInfo(documentPath));
    // Second try: the theme icon named by the file's MIME type.
    if (icon.isNull()) icon = QIcon::fromTheme(QMimeDatabase().mimeTypeForFile(documentPath).iconName());
    if (icon.isNull()) icon = images_[21];
    // Each call appends, so the same path added twice takes two indices.
    images_.push_back(icon);
    return int(images_.size()) - 1;
}

void TreeWidgetReport::SetMarked(QTreeWidgetItem* item, bool marked)
{
    item->setData(0, MARK_ROLE, marked);
    ShowIcon(item);
}

bool TreeWidgetReport::IsMarked(const QTreeWidgetItem* item)
{
    return item->data(0, MARK_ROLE).toBool();
}

int TreeWidgetReport::Image(const QTreeWidgetItem* item)
{
    return item->data(0, IMAGE_ROLE).toInt();
}

void TreeWidgetReport::ShowIcon(QTreeWidgetItem* item) const
{
    const int image = Image(item);
    // An index outside images_ leaves the node without an icon.
    QIcon icon = image >= 0 && image < int(images_.size()) ? images_[size_t(image)] : QIcon();
    if (IsMarked(item) && !mark_.isNull()) {
        // The mark over the node's own image, in the corner its status badge leaves free.
        QPixmap both(ICON_SIZE, ICON_SIZE);
        both.fill(Qt::transparent);
        QPainter painter(&both);
        if (!icon.isNull()) painter.drawPixmap(0, 0, icon.pixmap(ICON_SIZE, ICON_SIZE));
        // The mark is drawn scaled to 20 by 20 in the top-left corner, on top of the node's image.
        painter.drawPixmap(0, 0, mark_.pixmap(ICON_SIZE, ICON_SIZE).scaled(20, 20, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        painter.end();
        icon = QIcon(both);
    }
    item->setIcon(0, icon);
}

const StrutturaDati* NodeDetails(const CXMLTreeLoader* loader, const QTreeWidgetItem* item)
{
    if (!loader || !item) return nullptr;
    StrutturaDati* details = nullptr;
    // The key in DATA_ROLE is the one the loader stored through SetItemData; details stays null
    // when GetDetails sets nothing.
    loader->GetDetails(item->data(0, DATA_ROLE).value<quintptr>(), details);
    return details;
}

QString DetailsTitle(const QString& nodeText)
{
    const qsizetype colon = nodeText.indexOf(QLatin1Char(':'));
    // Example: "Signer: A" gives "Signer"; a text without a colon is returned whole.
    return colon < 0 ? nodeText : nodeText.left(colon);
}

bool UpdateExpandItem(QTreeWidget* tree, QTreeWidgetItem* underPointer, QAction* expandCommand,
                      const ExpandCaptions& captions)
{
    // Made current first, so the command acts on the item that was clicked.
    if (underPointer) tree->setCurrentItem(underPointer);
    QTreeWidgetItem* item = tree->currentItem();
    // On no current item or a leaf, nothing is expandable and the caption is left as it is.
    if (!item || item->childCount() == 0) return false;
    if (expandCommand)
        expandCommand->setText(item->isExpanded() ? captions.expanded : captions.collapsed);
    return true;
}

void ExpandAllFrom(QTreeWidget* tree)
{
    QTreeWidgetItem* item = tree->currentItem();
    if (!item) return;
    // The current item's state sets the direction for all: expanded means collapse.
    const bool expand = !item->isExpanded();
    // Each step may reveal new items below the one just expanded: they are visited too.
    for (; item; item = tree->itemBelow(item)) item->setExpanded(expand);
}

int ShowCertificate(QWidget* owner, const QString& base64)
{
    if (base64.isEmpty()) return -1;
    CBase64Coder coder;
    const QByteArray text = base64.toLatin1();
    // base64 text is ASCII, so toLatin1 keeps every character as one byte.
    if (!coder.Decode(reinterpret_cast<const unsigned char*>(text.constData()), text.size())) return 0;
    const QByteArray der(reinterpret_cast<const char*>(coder.DecodedData()), coder.DataLength());
    platform::ShowCertificateView(platform::HwndFromWidget(owner), der);
    return 0;
}

void ShowCertificates(QWidget* owner, StrutturaDati rows)
{
    // names[i] and values[i] describe the same row; each certificate view is shown in turn.
    for (int i = 0; i < rows.count; ++i)
        if (IsCertificateRow(rows.names[size_t(i)])) ShowCertificate(owner, rows.values[size_t(i)]);
}

}  // namespace clientkit
