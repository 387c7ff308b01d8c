/*
 * Exposes the basket model on the bus. Each method records the calling connection, wraps its model
 * call in a Job and queues it with a delayed reply, so its own return value is only a placeholder
 * and Answer sends the real reply. Serve drains waiting_ one job at a time. A job that runs a
 * nested event loop (a check, a signing run) lets new calls arrive, and those are only appended to
 * the queue. callers_ holds each connection's last code and last signed result, and opener_ names
 * the connection whose departure closes the basket.
 */
#include "basket/WrapperCom2.h"

#include <QDBusConnection>

#include <cstdio>

#include "basket/BasketNames.h"
#include "service/ClientRegistry.h"

namespace batchor {

WrapperCom2::WrapperCom2(BasketModel& model, wrapperservice::ClientRegistry& clients, const QDBusConnection& bus,
                         QObject* parent)
    : QObject(parent), model_(model), clients_(clients), bus_(bus) {
  connect(&clients_, &wrapperservice::ClientRegistry::LeftBus, this, &WrapperCom2::LeftBus);
}

void WrapperCom2::Attach() { clients_.Attach(message().service()); }

void WrapperCom2::Release() { clients_.Release(message().service()); }

void WrapperCom2::Queue(Job job) {
  const QDBusMessage call = message();
  setDelayedReply(true);
  clients_.Touch(call.service());
  // While a review runs inside Serve, a call is answered at once, so that a Read gets SIGNING_RUNS
  // instead of waiting behind the review.
  if (serving_ && model_.State() == BasketModel::REVIEW) {
    Answer(call, job);
    return;
  }
  waiting_.emplace_back(call, std::move(job));
  // If a job is already being served, Serve returns at once and the outer loop picks this call up.
  Serve();
}

void WrapperCom2::Serve() {
  if (serving_) return;
  serving_ = true;
  AnswerWaitingCalls();
  serving_ = false;
  // Emitted after each drain; main uses it for the idle end and for the end after a stop.
  emit BecameIdle();
}

void WrapperCom2::AnswerWaitingCalls() {
  while (!waiting_.empty()) {
    // The entry is taken off the queue before Answer, because Answer may append to waiting_.
    auto [call, job] = std::move(waiting_.front());
    waiting_.pop_front();
    Answer(call, job);
  }
}

void WrapperCom2::Answer(const QDBusMessage& call, const Job& job) {
  // The entries queued by CloseAbandoned carry an empty message, so they run even while stopping
  // and send no reply.
  const bool fromCaller = call.type() == QDBusMessage::MethodCallMessage;
  if (stopping_ && fromCaller) {
    const QString text = QStringLiteral("Batchor sta terminando: chiamata non eseguita");
    if (call.isReplyRequired()) bus_.send(call.createErrorReply(QDBusError::Failed, text));
    return;
  }
  const QVariantList values = job();
  if (!fromCaller || !call.isReplyRequired()) return;
  // If sending the reply fails, for example because the content is too large for the bus, an error
  // reply is tried instead.
  if (!bus_.send(call.createReply(values)))
    bus_.send(call.createErrorReply(QDBusError::LimitsExceeded, QStringLiteral("La risposta supera i limiti del bus")));
}

void WrapperCom2::Stored(const QString& caller, int code) { callers_[caller].lastError = code; }

void WrapperCom2::LeftBus(const QString& caller) {
  callers_.erase(caller);
  // Only the departure of the opener closes the basket; other callers lose just their stored
  // results.
  if (caller != opener_) return;
  opener_.clear();
  if (model_.Remaining() == -1) return;
  fprintf(stderr, "Batchor: il client %s è uscito con un basket aperto: il basket è chiuso\n", qPrintable(caller));
  CloseAbandoned();
}

void WrapperCom2::Stop() {
  if (stopping_) return;
  stopping_ = true;
  if (model_.Remaining() != -1) CloseAbandoned();
  if (Idle()) emit BecameIdle();
}

void WrapperCom2::CloseAbandoned() {
  // Outside a review the model is busy with a check or a silent run, so that run is asked to stop
  // and the close is queued behind it. During a review, closing directly lets the pending Read see
  // the change in closes_.
  if (serving_ && model_.State() != BasketModel::REVIEW) {
    // A check or a silent signing works on the basket now: the close waits for its turn.
    model_.StopRun();
    waiting_.emplace_back(QDBusMessage(), [this] {
      model_.Close();
      return QVariantList{};
    });
    return;
  }
  model_.Close();
}

// The out parameters are not used; the reply carries content, index and code in that order.
QByteArray WrapperCom2::ReadBasketSign(QString&, int&) {
  const QString caller = message().service();
  Queue([this, caller] {
    QByteArray content;
    QString index;
    const int code = model_.Read(content, index);
    Stored(caller, code);
    // An empty result leaves the previous lastSigned in place.
    if (!content.isEmpty()) callers_[caller].lastSigned = content;
    return QVariantList{content, index, code};
  });
  return {};
}

int WrapperCom2::OpenBasketSign(int nDoc, int docType, int signType, int opType, int previewType, int format) {
  const QString caller = message().service();
  Queue([=, this] {
    const int code = model_.Open({nDoc, docType, signType, opType, previewType, format});
    Stored(caller, code);
    if (code == BASKET_OK) {
      opener_ = caller;
      callers_[caller].lastSigned.clear();
    }
    return QVariantList{code};
  });
  return 0;
}

int WrapperCom2::WriteBasketSign(const QByteArray& xmlContent, const QString& ext, const QString& xmlLabel,
                                 const QString& xmlIndex) {
  const QString caller = message().service();
  Queue([=, this] {
    const int code = model_.Write(xmlContent, ext, xmlLabel, xmlIndex);
    Stored(caller, code);
    return QVariantList{code};
  });
  return 0;
}

int WrapperCom2::CloseBasketSign() {
  const QString caller = message().service();
  Queue([=, this] {
    model_.Close();
    opener_.clear();
    Stored(caller, BASKET_OK);
    return QVariantList{BASKET_OK};
  });
  return 0;
}

QByteArray WrapperCom2::lastSigned() {
  const QString caller = message().service();
  Queue([=, this] {
    const auto it = callers_.find(caller);
    // An unknown caller gets an empty byte array, just as lastError below gets 0.
    return QVariantList{it == callers_.end() ? QByteArray() : it->second.lastSigned};
  });
  return {};
}

int WrapperCom2::lastError() {
  const QString caller = message().service();
  Queue([=, this] {
    const auto it = callers_.find(caller);
    return QVariantList{it == callers_.end() ? 0 : it->second.lastError};
  });
  return 0;
}

}  // namespace batchor
