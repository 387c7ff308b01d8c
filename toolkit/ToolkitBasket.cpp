/*
 * Keeps the basket's documents in the order they were written, hands them out through a cursor
 * that starts again at the first item after the end, and clears their signing results on Reset.
 */
#include "toolkit/ToolkitBasket.h"

namespace toolkit {
namespace {

Text NullWhenEmpty(const Text& text) { return text && !text->empty() ? text : std::nullopt; }

const char* OperationSuffix(long op) {
  switch (op) {
    case 1: return ".enc";
    case 2: return ".tsr";
    case 4:
    case 5: return ".signed.xml";
    case 6:
    case 7: return ".signed.pdf";
    default: return ".p7m";
  }
}

}  // namespace

void ToolkitBasket::AppendItem(const Text& label, const Text& index, const Text& content, const Text& ext) {
  ToolkitBasketItem item;
  item.label = NullWhenEmpty(label);
  item.index = NullWhenEmpty(index);
  item.content = NullWhenEmpty(content);
  item.ext = NullWhenEmpty(ext);
  items.push_back(std::move(item));
  state = WRITTEN;
}

ToolkitBasketItem* ToolkitBasket::NextItem() {
  // From end() the cursor moves to the first item; past the last one it is back at end() and
  // yields nullptr.
  cursor = cursor == items.end() ? items.begin() : std::next(cursor);
  return cursor == items.end() ? nullptr : &*cursor;
}

void ToolkitBasket::Reset() {
  state = WRITTEN;
  cursor = items.end();
  for (ToolkitBasketItem& item : items) {
    item.result.reset();
    item.report.reset();
    item.status = -1;
  }
}

std::string ToolkitBasket::OutputPath(const ToolkitBasketItem& item) const {
  // For example, content "a.xml" with no ext and opType 2 gives "a.xml.tsr".
  return item.content.value_or("") + (item.ext ? *item.ext : OperationSuffix(opType));
}

}  // namespace toolkit
