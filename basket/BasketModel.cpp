/*
 * Keeps one basket through its four calls, which must come in order: Open announces nDoc
 * documents, each Write checks one through the host and adds it, and once all are written Read
 * starts the signing and then hands back one signed document per call. remaining_ counts the
 * documents still to be written (-1 when there is no basket), and state_ records how the signing
 * run ended. Only Close brings both back to their first values. closes_ lets a Read that is
 * waiting on a review notice a Close made meanwhile.
 */
#include "basket/BasketModel.h"

#include "basket/BasketNames.h"

#include <algorithm>

namespace batchor {

namespace {

bool OptionsInRange(const BasketOptions& o) {
  return (o.signType == 0 || o.signType == 1) && o.opType >= 0 && o.opType <= 7 && o.nDoc > 0 &&
         (o.docType == 1 || o.docType == 2) && (o.previewType == 0 || o.previewType == 1) && o.format >= 1 &&
         o.format <= 3;
}

// A path ends at its first NUL, as the callers' own texts do.
QByteArray PathPart(const QByteArray& content) {
  // For example "/a/b" followed by a NUL and more bytes gives "/a/b"; content with no NUL is kept
  // whole.
  const qsizetype nul = content.indexOf('\0');
  return nul < 0 ? content : content.left(nul);
}

bool HasControlCharacter(const QString& text) {
  // Other_Control covers characters such as '\n', '\t' and '\x7f'.
  return std::any_of(text.begin(), text.end(), [](QChar c) { return c.category() == QChar::Other_Control; });
}

}  // namespace

int BasketModel::Open(const BasketOptions& options) {
  host_.Opening();
  if (!OptionsInRange(options)) return BAD_ARGUMENT;
  // remaining_ goes back to -1 only in Close, so a basket that has been fully read must still be
  // closed before the next Open.
  if (remaining_ != -1 || state_ != READY) return ALREADY_OPEN;
  basket_.Reset();
  basket_.nDoc = options.nDoc;
  basket_.docType = options.docType;
  basket_.signType = options.signType;
  basket_.opType = options.opType;
  basket_.previewType = options.previewType;
  basket_.format = options.format;
  remaining_ = options.nDoc;
  return BASKET_OK;
}

int BasketModel::Write(const QByteArray& given, const QString& ext, const QString& label, const QString& index) {
  // remaining_ <= 0 covers both cases: no basket (-1) and every announced document already written
  // (0).
  if (remaining_ <= 0 || state_ != READY) return NOT_EXPECTED;
  const QByteArray content = basket_.docType == 2 ? PathPart(given) : given;
  if (content.isEmpty()) return BAD_ARGUMENT;
  // A relative path would resolve against the server's working folder, never the caller's.
  if (basket_.docType == 2 && !content.startsWith('/')) return BAD_ARGUMENT;
  if (basket_.docType == 1 && content.size() > MAX_CONTENT_BYTES) return BAD_ARGUMENT;
  // The extension names output and temporary files: it may not lead into another folder.
  if (ext.contains(QLatin1Char('/'))) return BAD_ARGUMENT;
  // Names with control characters are no one's documents and would garble every message.
  if (HasControlCharacter(ext) || (basket_.docType == 2 && HasControlCharacter(QString::fromUtf8(content))))
    return BAD_ARGUMENT;

  CheckedDocument checked;
  // The host's nonzero code is returned as it is; nothing is added and remaining_ stays unchanged.
  if (const int result = host_.CheckDocument(content, basket_.docType, checked)) return result;
  if (basket_.signType == 1 && checked.kind == 0) return BAD_ARGUMENT;
  bool sameKind = true;
  basket_.AllOfType(checked.kind, sameKind);
  // When AllOfType clears sameKind, the document is accepted only for opType 0 or 3.
  if (!sameKind && basket_.opType != 0 && basket_.opType != 3) return BAD_ARGUMENT;

  auto element = std::make_unique<clientkit::ElementStruct>();
  element->extension = ext;
  if (basket_.docType == 2) element->inputPath = QString::fromUtf8(content);
  else element->content = content;
  element->label = label;
  element->index = index;
  element->encoding = checked.encoding;
  element->type = checked.kind;
  element->detached = checked.detached;
  basket_.elements.push_back(std::move(element));
  // When this reaches 0, after the last announced Write, Read is allowed.
  --remaining_;
  return BASKET_OK;
}

int BasketModel::Read(QByteArray& signedContent, QString& index) {
  signedContent.clear();
  index.clear();
  if (remaining_ != 0) return NOT_COMPLETE;
  if (state_ == READY) {
    // RunSigning can run while other calls are served, Close among them, so closes_ is compared
    // before and after it.
    const unsigned long closesBefore = closes_;
    // With previewType 1, state_ is REVIEW while the review runs, so a Read served meanwhile
    // answers SIGNING_RUNS.
    if (basket_.previewType == 1) state_ = REVIEW;
    else basket_.SelectAll();
    const int ended = host_.RunSigning(basket_);
    // Closed while the review ran: the basket is gone and nothing was signed for anyone.
    if (closes_ != closesBefore || ended == READY) {
      // The host may hand the basket back into basket_ after a Close has reset it, so it is reset
      // again here.
      if (closes_ != closesBefore) basket_.Reset();
      return CANCELLED;
    }
    state_ = ended;
    // The elements are dropped, but state_ keeps the result until Close, so each later Read
    // repeats STOPPED or CANCELLED.
    if (state_ == STOPPED_STATE || state_ == CANCELLED_STATE) Drop();
  }
  switch (state_) {
    case REVIEW: return SIGNING_RUNS;
    case CANCELLED_STATE: return CANCELLED;
    case STOPPED_STATE: return STOPPED;
    case SIGNED_STATE: break;
    default: return NOT_COMPLETE;
  }
  // pendingResults counts the signed documents not yet handed out; once it is 0, every Read
  // answers LAST_ONE.
  if (basket_.pendingResults <= 0) return LAST_ONE;
  int position = -1;
  clientkit::ElementStruct* element = nullptr;
  if (!basket_.GetNextSelected(position, element)) return NONE_FOUND;
  // For example, pendingResults 2 becomes 1 and gives MORE_FOLLOW; the next Read brings it to 0
  // and gives LAST_ONE.
  int result = --basket_.pendingResults > 0 ? MORE_FOLLOW : LAST_ONE;
  if (basket_.docType == 1) {
    // A result that is too large is still consumed and erased, and it comes back with empty
    // content and no index.
    if (element->signedData.size() > MAX_SIGNED_BYTES) result = STOPPED;
    else signedContent = element->signedData;
  } else {
    signedContent = element->outputPath.toUtf8();
    signedContent.append('\0');
  }
  if (result != STOPPED) index = element->index;
  // Erasing the element that was handed out means the next GetNextSelected finds the one after it.
  basket_.elements.erase(basket_.elements.begin() + position);
  return result;
}

int BasketModel::Close() {
  // This is read before state_ is reset, because EndReview is needed only when a review was on
  // show.
  const bool reviewing = state_ == REVIEW;
  Drop();
  basket_.Reset();
  state_ = READY;
  remaining_ = -1;
  ++closes_;
  // The review is told to end only after the model is reset, so a Read that resumes sees READY and
  // a changed closes_.
  if (reviewing) host_.EndReview();
  return BASKET_OK;
}

// Clears only the documents and the result count; the options, remaining_ and state_ stay as they
// are.
void BasketModel::Drop() {
  basket_.elements.clear();
  basket_.pendingResults = 0;
}

}  // namespace batchor
