// The basket object on the bus. Calls are answered in arrival order through one queue with
// delayed replies: a call that arrives while another is served (a document check, a silent
// signing) waits for its turn. While a review is shown every call is answered at once, by the
// basket's situation. lastError and lastSigned are each calling connection's own.
#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariantList>

#include <deque>
#include <functional>
#include <map>

#include "basket/BasketModel.h"

namespace wrapperservice {
class ClientRegistry;
}

namespace batchor {

class WrapperCom2 : public QObject, protected QDBusContext {
  Q_OBJECT
 public:
  WrapperCom2(BasketModel& model, wrapperservice::ClientRegistry& clients, const QDBusConnection& bus,
              QObject* parent = nullptr);

  // The members, with the signatures the generated adaptor calls; results go in the replies.
  void Attach();
  void Release();
  QByteArray ReadBasketSign(QString& index, int& pVal);
  int OpenBasketSign(int nDoc, int docType, int signType, int opType, int previewType, int format);
  int WriteBasketSign(const QByteArray& xmlContent, const QString& ext, const QString& xmlLabel,
                      const QString& xmlIndex);
  int CloseBasketSign();
  QByteArray lastSigned();
  int lastError();

  // A review is about to be shown: the calls waiting now are answered at once, as later ones.
  void AnswerWaitingCalls();
  // No call is being served and none waits.
  bool Idle() const { return !serving_ && waiting_.empty(); }

 signals:
  void BecameIdle();

 private:
  struct Caller {
    int lastError = 0;
    QByteArray lastSigned;
  };
  using Job = std::function<QVariantList()>;

  void Queue(Job job);
  void Serve();
  void Answer(const QDBusMessage& call, const Job& job);
  void Stored(const QString& caller, int code);
  void LeftBus(const QString& caller);

  BasketModel& model_;
  wrapperservice::ClientRegistry& clients_;
  QDBusConnection bus_;
  std::deque<std::pair<QDBusMessage, Job>> waiting_;
  bool serving_ = false;
  std::map<QString, Caller> callers_;
  QString opener_;  // the connection whose basket is open
};

}  // namespace batchor
