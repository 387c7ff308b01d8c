// The process's one basket and the answers of its four calls by the basket's situation. It holds
// no window: the document check and the signing run are its host's, so every situation but the
// review itself works without a display.
#pragma once

#include <QByteArray>
#include <QString>

#include "clientkit/core/BasketStruct.h"

namespace batchor {

struct BasketOptions {
  int nDoc = 0;
  int docType = 0;
  int signType = 0;
  int opType = 0;
  int previewType = 0;
  int format = 0;
};

struct CheckedDocument {
  int encoding = 0;
  int kind = 0;
  int detached = 0;
};

class BasketHost {
 public:
  virtual ~BasketHost() = default;
  // Every open, also a refused one, comes here first: the review's window is made once.
  virtual void Opening() {}
  // What the signing service says the document is; 0 when it may join a basket.
  virtual int CheckDocument(const QByteArray& content, int docType, CheckedDocument& checked) = 0;
  // Signs the complete basket: the review (state 20 while it runs) or the silent loop. Returns
  // the state it ended in: 50 signed, 30 stopped, 40 cancelled, 10 closed meanwhile.
  virtual int RunSigning(clientkit::BasketStruct& basket) = 0;
  // A review or signing run must end now (its basket was closed or nobody will collect it);
  // nothing when none runs.
  virtual void EndReview() {}
};

class BasketModel {
 public:
  enum State { READY = 10, REVIEW = 20, STOPPED_STATE = 30, CANCELLED_STATE = 40, SIGNED_STATE = 50 };

  explicit BasketModel(BasketHost& host) : host_(host) {}

  int Open(const BasketOptions& options);
  // content: the document's bytes (a basket of contents) or its absolute path (of paths); an
  // empty ext is none.
  int Write(const QByteArray& content, const QString& ext, const QString& label, const QString& index);
  // signedContent: the signed bytes, or the output path with one NUL at its end.
  int Read(QByteArray& signedContent, QString& index);
  int Close();
  // The signing run in progress stops after its current document.
  void StopRun() { host_.EndReview(); }

  int State() const { return state_; }
  int Remaining() const { return remaining_; }
  const clientkit::BasketStruct& Basket() const { return basket_; }

 private:
  void Drop();

  BasketHost& host_;
  clientkit::BasketStruct basket_;
  int remaining_ = -1;  // -1 no basket; else the documents still to be written
  int state_ = READY;
  // Counts the close calls, so that a read whose review was closed meanwhile knows it.
  unsigned long closes_ = 0;
};

}  // namespace batchor
