#include "basket/SigningHost.h"

#include <QGuiApplication>
#include <QScreen>

#include <cstdio>

#include "basket/DocumentCheck.h"
#include "basket/FrameGeometry.h"
#include "clientkit/core/QVWrapperClient.h"
#include "clientkit/widgets/BasketSigning.h"
#include "clientkit/widgets/DefaultPrompts.h"
#include "clientkit/widgets/MultipleSignFrame.h"
#include "platform/ResourceLibrary.h"

namespace batchor {

SigningHost::SigningHost(const QDBusConnection& bus, bool gui)
    : bus_(bus), gui_(gui), prompts_(std::make_unique<clientkit::DefaultPrompts>()) {}

SigningHost::~SigningHost() {
  if (frame_) clientkit::SetHostFrame(nullptr);
}

void SigningHost::MakeFrame() {
  if (!gui_ || frame_) return;
  frame_ = std::make_unique<clientkit::CMultipleSignFrame>(prompts_.get(), nullptr, bus_);
  clientkit::SetHostFrame(frame_.get());
  frame_->setWindowTitle(QString::fromStdString(platform::ResourceString(317)));
  if (QScreen* screen = QGuiApplication::primaryScreen()) frame_->setGeometry(FrameGeometry(screen->geometry().size()));
}

int SigningHost::CheckDocument(const QByteArray& content, int docType, CheckedDocument& checked) {
  return batchor::CheckDocument(bus_, content, docType, checked);
}

clientkit::CQVWrapperClient* SigningHost::SilentClient() {
  if (frame_) return frame_->ConnectService() ? &frame_->Client() : nullptr;
  if (!client_) client_ = std::make_unique<clientkit::CQVWrapperClient>(nullptr, bus_);
  if (client_->IsConnected() || client_->Create() == 0) return client_.get();
  // No window to show the message in: it goes to the log, and the run stops as the frame's would.
  fprintf(stderr, "Batchor: %s\n",
          QString::fromStdString(platform::ResourceString(210)).replace(QLatin1String("%s"), QStringLiteral("Batchor"))
              .toLocal8Bit().constData());
  return nullptr;
}

int SigningHost::RunSigning(clientkit::BasketStruct& basket) {
  if (basket.previewType != 1) {
    clientkit::CQVWrapperClient* client = SilentClient();
    if (!client) {
      basket.pendingResults = 0;
      return BasketModel::STOPPED_STATE;
    }
    return clientkit::SignAcceptedDocuments(basket, *client, nullptr);
  }
  if (!frame_) {
    fprintf(stderr, "Batchor: nessuno schermo per la revisione dei documenti: firma annullata\n");
    return BasketModel::CANCELLED_STATE;
  }
  frame_->Basket() = std::move(basket);
  endAsked_ = false;
  // The calls that waited are answered now; one of them may close the basket before it shows.
  if (reviewStarting) reviewStarting();
  if (!endAsked_) frame_->RunInteractive();
  const int state = frame_->GetState();
  basket = std::move(frame_->Basket());
  frame_->Basket().Reset();
  // The frame waits for the next basket in its first state.
  frame_->SetState(clientkit::CMultipleSignFrame::READY);
  return state;
}

void SigningHost::EndReview() {
  // A signing run started from the summary ends after its current document, then the review.
  if (clientkit::BasketSigningRuns()) return clientkit::StopBasketSigning();
  endAsked_ = true;
  if (frame_ && frame_->GetState() == clientkit::CMultipleSignFrame::INTERACTIVE)
    frame_->ChangeState(clientkit::CMultipleSignFrame::READY);
}

}  // namespace batchor
