// The basket's host in the server: the document check and the signing run through the signing
// service, and the review frame when there is a display. Without one, a basket is signed only
// silently: a review cannot be shown and ends as cancelled.
#pragma once

#include <QDBusConnection>

#include <functional>
#include <memory>

#include "basket/BasketModel.h"

namespace clientkit {
class CMultipleSignFrame;
class CQVWrapperClient;
class ClientPrompts;
}  // namespace clientkit

namespace batchor {

class SigningHost : public BasketHost {
 public:
  // gui: a widget application runs, so the frame can be made.
  SigningHost(const QDBusConnection& bus, bool gui);
  ~SigningHost() override;

  // The frame, hidden, with its connection to the signing service; made once (GUI only).
  void MakeFrame();
  clientkit::CMultipleSignFrame* Frame() const { return frame_.get(); }

  void Opening() override { MakeFrame(); }
  int CheckDocument(const QByteArray& content, int docType, CheckedDocument& checked) override;
  int RunSigning(clientkit::BasketStruct& basket) override;
  void EndReview() override;

  // Called when a review is about to be shown.
  std::function<void()> reviewStarting;

 private:
  // The client of a run without review, connected; null when the service cannot be reached (the
  // message is shown then).
  clientkit::CQVWrapperClient* SilentClient();

  QDBusConnection bus_;
  bool gui_;
  std::unique_ptr<clientkit::ClientPrompts> prompts_;
  std::unique_ptr<clientkit::CMultipleSignFrame> frame_;
  std::unique_ptr<clientkit::CQVWrapperClient> client_;  // without a frame
  bool endAsked_ = false;
};

}  // namespace batchor
