// The verification report as the signature views read it into their tree: the XML, the items,
// their icons and detail rows. Reports come from files the user opens.
#include <QString>

#include <cstdint>
#include <vector>

#include "clientkit/core/ReportLoader.h"
#include "fuzz/FuzzSupport.h"

namespace {

// A tree control as plain data that checks what the loader asks of it.
class Tree : public clientkit::ReportTree {
 public:
  struct Item {
    clientkit::ReportItem parent;
    int image;
    quintptr data;
  };
  std::vector<Item> items{Item{clientkit::ROOT_ITEM, -1, 0}};  // index 0 stands for the root

  clientkit::ReportItem InsertItem(clientkit::ReportItem parent, const QString&, int image) override {
    Known(parent);
    items.push_back({parent, image, 0});
    return items.size() - 1;
  }
  QString ItemText(clientkit::ReportItem item) const override { return Known(item), QString(); }
  void SetItemText(clientkit::ReportItem item, const QString&) override { Known(item); }
  int ItemImage(clientkit::ReportItem item) const override { return items[Known(item)].image; }
  void SetItemImage(clientkit::ReportItem item, int image) override { items[Known(item)].image = image; }
  quintptr ItemData(clientkit::ReportItem item) const override { return items[Known(item)].data; }
  void SetItemData(clientkit::ReportItem item, quintptr data) override { items[Known(item)].data = data; }
  int AddDocumentIcon(const QString&) override { return 40; }

 private:
  size_t Known(clientkit::ReportItem item) const {
    if (item >= items.size()) fuzzsupport::Fail("the loader used an item the tree never gave");
    return item;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString report = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  clientkit::CXMLTreeLoader loader(report, 10, QStringLiteral("/documenti/contratto.pdf"));
  Tree tree;
  if (loader.FillTree(tree) != 0) return 0;
  if (tree.items.size() > clientkit::CXMLTreeLoader::MAX_ITEMS + 1) fuzzsupport::Fail("more items than the bound");
  for (const Tree::Item& item : tree.items) {
    clientkit::StrutturaDati* rows = nullptr;
    loader.GetDetails(item.data, rows);
    if (rows && (rows->count < 0 || rows->count > clientkit::StrutturaDati::MAX_ROWS))
      fuzzsupport::Fail("detail rows beyond their lists");
  }
  return 0;
}
