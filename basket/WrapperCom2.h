// The basket object on the bus. Calls are answered in arrival order through one queue with
// delayed replies: a call that arrives while another is served (a document check, a silent
// signing) waits for its turn. While a review is shown every call is answered at once, by the
// basket's situation. lastError and lastSigned are each calling connection's own. Once the
// program is to stop, calls are answered with an error.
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
  // The program is to end (a stop signal): an open basket is closed as when its client leaves
  // the bus (a review on show ends as cancelled), and the calls not yet served are answered with
  // an error. BecameIdle follows once nothing runs.
  void Stop();
  bool Stopping() const { return stopping_; }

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
  // Closes the open basket that nobody will read or close; a review that shows it ends.
  void CloseAbandoned();

  BasketModel& model_;
  wrapperservice::ClientRegistry& clients_;
  QDBusConnection bus_;
  std::deque<std::pair<QDBusMessage, Job>> waiting_;
  bool serving_ = false;
  bool stopping_ = false;
  std::map<QString, Caller> callers_;
  QString opener_;  // the connection whose basket is open
};

}  // namespace batchor
