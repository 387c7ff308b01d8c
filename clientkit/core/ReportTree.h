// What the report loader needs of a tree control: the signature views implement it over their
// widget, tests over a plain model. Items are opaque handles; ROOT_ITEM is the invisible root.
#pragma once

#include <QString>

namespace clientkit {

using ReportItem = quintptr;
inline constexpr ReportItem ROOT_ITEM = 0;

class ReportTree {
public:
    virtual ~ReportTree() = default;
    // A new last child of parent with the image as both normal and selected image.
    virtual ReportItem InsertItem(ReportItem parent, const QString& text, int image) = 0;
    virtual QString ItemText(ReportItem item) const = 0;
    virtual void SetItemText(ReportItem item, const QString& text) = 0;
    virtual int ItemImage(ReportItem item) const = 0;
    virtual void SetItemImage(ReportItem item, int image) = 0;
    virtual quintptr ItemData(ReportItem item) const = 0;
    virtual void SetItemData(ReportItem item, quintptr data) = 0;
    // Appends the icon of the document's type to the normal image list; its index.
    virtual int AddDocumentIcon(const QString& documentPath) = 0;
};

}  // namespace clientkit
