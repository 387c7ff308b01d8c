// The basket members of the toolkit object.
#include "toolkit/KDLToolkit.h"
#include "toolkit/ToolkitBasket.h"

namespace toolkit {
namespace {

constexpr const char* NOT_OPENED = "Basket not opened";

}  // namespace

long CKDLToolkit::BasketAnswer(long code, const char* message) {
  lastCode_ = code;
  lastError_ = message;
  return code;
}

long CKDLToolkit::OpenBasketSign(long nDoc, long docType, long opType, long previewType, long format) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ClearLast();
  if (basket_) {
    // The documents stay, with the options of the first opening, to be signed again.
    basket_->Reset();
    return BasketAnswer(2, "Basket already opened");
  }
  basket_ = std::make_unique<ToolkitBasket>();
  basket_->nDoc = nDoc;
  basket_->docType = docType;
  basket_->opType = opType;
  basket_->previewType = previewType;
  basket_->format = format;
  return 0;
}

long CKDLToolkit::WriteBasketSign(const Text& content, const Text& ext, const Text& label, const Text& index) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ClearLast();
  if (!basket_ || basket_->state == ToolkitBasket::SIGNED) return BasketAnswer(1, NOT_OPENED);
  // Refused, and not kept: a document without content could only fail on the read.
  if (!content || content->empty()) return BasketAnswer(3, "Miss or wrong param");
  basket_->AppendItem(label, index, content, ext);
  return 0;
}

void CKDLToolkit::SignBasket() {
  for (ToolkitBasketItem& item : basket_->items) {
    // The document alone: no time stamp, no added signature, no S/MIME entity.
    if (basket_->HoldsContent()) {
      item.status = P7CreateBuffer(item.content, &item.result, basket_->opType, std::nullopt, 0, 0, 0,
                                   basket_->format, &item.report);
    } else {
      item.result = basket_->OutputPath(item);
      item.status = P7CreateFile(item.content, item.result, basket_->opType, std::nullopt, 0, 0, 0, basket_->format,
                                 &item.report);
    }
  }
  basket_->state = ToolkitBasket::SIGNED;
}

long CKDLToolkit::ReadBasketSign(Text* signedcontent, Text* index) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ClearLast();
  if (!basket_) return BasketAnswer(1, NOT_OPENED);
  if (basket_->state == ToolkitBasket::NEW) return BasketAnswer(2, "Basket has no element");
  if (basket_->state == ToolkitBasket::WRITTEN) SignBasket();
  // The signing calls left their own last results; the read reports the item's.
  ClearLast();
  const ToolkitBasketItem* item = basket_->NextItem();
  if (!item) return BasketAnswer(3, "Not other element to read");
  if (item->result) {
    if (signedcontent) *signedcontent = item->result;
    lastOut_ = *item->result;
  }
  if (item->index && index) *index = item->index;
  if (item->report) lastXml_ = *item->report;
  SetLastResult(item->status);
  return item->status;
}

long CKDLToolkit::CloseBasketSign() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ClearLast();
  if (!basket_) return BasketAnswer(1, NOT_OPENED);
  basket_.reset();
  return 0;
}

bool CKDLToolkit::BasketHoldsContent() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return basket_ && basket_->HoldsContent();
}

}  // namespace toolkit
