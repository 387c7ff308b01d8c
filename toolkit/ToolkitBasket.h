// A toolkit object's own basket: documents written one by one, signed together on the first
// read, and handed back one per read.
#pragma once

#include <list>
#include <string>

#include "toolkit/KDLToolkit.h"

namespace toolkit {

struct ToolkitBasketItem {
  long status = -1;  // -1 until signed, then the result of its signature
  Text label;
  Text index;
  Text content;  // the document's content, or its path
  Text ext;      // the output path's ending, in place of the operation's
  Text result;   // the signed content, or the output path
  Text report;
};

struct ToolkitBasket {
  enum State { NEW = 0, WRITTEN = 1, SIGNED = 2 };

  int state = NEW;
  long nDoc = 0;         // announced, not used
  long docType = 0;      // 1 content held in memory, anything else paths of files
  long opType = 0;
  long previewType = 0;  // stored, not used
  long format = 0;
  std::list<ToolkitBasketItem> items;
  // The last item handed out; end() before the first read and after the last.
  std::list<ToolkitBasketItem>::iterator cursor = items.end();

  bool HoldsContent() const { return docType == 1; }
  // Empty texts are kept as null ones.
  void AppendItem(const Text& label, const Text& index, const Text& content, const Text& ext);
  // The item after the cursor (the first one when the cursor is at the end), now the cursor.
  ToolkitBasketItem* NextItem();
  // Back to written: every document to be signed again on the next read.
  void Reset();
  // Where a path document's signature goes: its path and ext, or the operation's own ending.
  std::string OutputPath(const ToolkitBasketItem& item) const;
};

}  // namespace toolkit
