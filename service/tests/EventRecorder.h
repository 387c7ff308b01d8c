// The service's events and close message as one connection receives them, in order: "10",
// "11", ... for OnWrapperEventEx, "close" for KDL_CLOSE_MESSAGE.
#pragma once
#include <QDBusConnection>
#include <QObject>
#include <QStringList>

#include "service/ServiceNames.h"

namespace servicetest {

class EventRecorder : public QObject {
  Q_OBJECT
 public:
  explicit EventRecorder(QDBusConnection bus) : bus_(bus) {
    using namespace wrapperservice;
    bus_.connect(BUS_NAME, OBJECT_PATH, EVENT_INTERFACE, "OnWrapperEventEx", this, SLOT(OnEventEx(int, QString)));
    bus_.connect(BUS_NAME, OBJECT_PATH, EVENT_INTERFACE, "OnWrapperEvent", this, SLOT(OnEvent()));
    bus_.connect(BUS_NAME, QString(), DESKTOP_INTERFACE, CLOSE_MESSAGE, this, SLOT(OnClose()));
  }
  QStringList seen;
  int plainEvents = 0;  // OnWrapperEvent() without arguments

 public slots:
  void OnEventEx(int id, const QString&) { seen << QString::number(id); }
  void OnEvent() { ++plainEvents; }
  void OnClose() { seen << "close"; }

 private:
  QDBusConnection bus_;
};

}  // namespace servicetest
