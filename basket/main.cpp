// Batchor: the basket server. Other programs hand it a basket of documents, the person reviews
// them in its frame (or nobody does, for a silent basket) and they come back signed one by one.
// Started by the session bus with "-Embedding" on the first call, or by hand; a second instance
// ends at once.
#include <QApplication>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "basket/BasketModel.h"
#include "basket/BasketNames.h"
#include "basket/Registration.h"
#include "basket/SigningHost.h"
#include "basket/WrapperCom2.h"
#include "clientkit/core/ClientTempFiles.h"
#include "clientkit/core/TempFolderUse.h"
#include "clientkit/core/WorkingFolder.h"
#include "platform/GuiThread.h"
#include "platform/Module.h"
#include "platform/ProgramHelp.h"
#include "platform/QtTranslations.h"
#include "platform/ResourceLibrary.h"
#include "platform/StopSignals.h"
#include "service/BusLoss.h"
#include "service/ClientRegistry.h"
#include "com.vantorel.Lumadex.IWrapperCom2_adaptor.h"

namespace {

// How long an activated server waits, idle and without clients, before it ends.
constexpr int IDLE_GRACE_MS = 1500;

const char* const USAGE =
    "Uso: Batchor [-Embedding | -RegServer | -RegServerPerUser | -UnregServer | -UnregServerPerUser]\n"
    "\n"
    "Il server dei cestini: un altro programma gli passa un cestino di documenti, che la persona\n"
    "esamina e firma in una volta. Di solito lo avvia il bus di sessione; avviato a mano resta\n"
    "attivo finché non lo si chiude. Le opzioni si scrivono dopo \"-\" o \"/\", senza distinguere\n"
    "maiuscole e minuscole.\n"
    "\n"
    "  -Embedding           avviato dal bus: termina quando non ha più clienti\n"
    "  -RegServer           scrive il file di attivazione sotto il prefisso dell'installazione\n"
    "  -RegServerPerUser    scrive il file di attivazione dell'utente ($XDG_DATA_HOME/dbus-1/services)\n"
    "  -UnregServer         toglie il file di attivazione del prefisso\n"
    "  -UnregServerPerUser  toglie il file di attivazione dell'utente\n"
    "  --help               mostra questo aiuto\n"
    "  --version            mostra la versione\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace batchor;
  if (platform::AnswerHelpOrVersion(argc, argv, USAGE)) return 0;
  const StartMode mode = FindStartMode(std::vector<std::string>(argv + 1, argv + argc));
  if (mode != StartMode::ByHand && mode != StartMode::Embedding) return RunRegistration(mode, platform::ProgramPath());

  const bool gui = platform::DisplayConfigured();
  std::unique_ptr<QCoreApplication> app;
  if (gui) {
    auto widgets = std::make_unique<QApplication>(argc, argv);
    widgets->setQuitOnLastWindowClosed(false);
    app = std::move(widgets);
  } else {
    app = std::make_unique<QCoreApplication>(argc, argv);
  }
  platform::InstallQtTranslations();
  std::string reason;
  if (!platform::LoadResourceLibrary(&reason)) {
    fprintf(stderr, "Batchor: libreria delle risorse non caricata (%s)\n", reason.c_str());
    return 1;
  }
  // The temporary folder is held in use, so that no other program's start empties it under the
  // working copies; those of a Batchor killed outright go now.
  clientkit::TempFolderUse tempUse;
  clientkit::WorkingFolder working("batchor.");
  if (!tempUse.Begin(false) || !working.Begin())
    fprintf(stderr, "Batchor: cartella temporanea non utilizzabile (%s)\n", qPrintable(clientkit::ClientTempFolder()));

  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    fprintf(stderr, "Batchor: bus di sessione non disponibile (%s)\n", qPrintable(bus.lastError().message()));
    return 1;
  }
  wrapperservice::ClientRegistry clients(bus);
  SigningHost host(bus, gui);
  BasketModel model(host);
  WrapperCom2 com(model, clients, bus);
  host.reviewStarting = [&com] { com.AnswerWaitingCalls(); };
  new IWrapperCom2Adaptor(&com);
  // The name goes first, so that a later call starts a new server instead of being lost.
  // The end leaves the event loop outright: an end that asks the windows to close first may be
  // refused by the review's windows, which stay for the next basket, and Batchor would run on idle.
  auto end = [&bus] {
    bus.interface()->unregisterService(BUS_NAME);
    wrapperservice::LeaveEventLoops();
  };
  // A stop signal (a log-out sends one to every program of the session) ends it as when idle,
  // once a review on show has ended as cancelled and its working copies are gone. A stop held
  // up past its grace ends at a repeated signal, its working copies removed first.
  platform::CatchStopSignals(
      &com,
      [&bus, &com] {
        bus.interface()->unregisterService(BUS_NAME);
        com.Stop();
      },
      platform::RepeatedStop::ExitWhenHeldUp, [] { clientkit::RemoveHeldWorkingFolder(); });
  QObject::connect(&com, &WrapperCom2::BecameIdle, &com, [&com, &end] {
    if (com.Stopping()) end();
  });
  // Started by the bus or by hand, it ends with its session bus, lost from here on.
  wrapperservice::EndWithBus(bus, "Batchor", &com);
  // The object is there before the name, so the call that started us finds it.
  if (!bus.registerObject(OBJECT_PATH, &com)) {
    fprintf(stderr, "Batchor: oggetto non registrabile sul bus\n");
    return 1;
  }
  if (wrapperservice::ClaimBusName(bus, BUS_NAME, "Batchor") != wrapperservice::NameClaim::Taken) return 0;

  QTimer idleEnd;
  if (mode == StartMode::Embedding) {
    // Started for its clients: it ends when the last one has gone and no call is being served.
    // A short grace keeps a client that calls again at once from meeting a server on its way out.
    idleEnd.setSingleShot(true);
    idleEnd.setInterval(IDLE_GRACE_MS);
    QObject::connect(&idleEnd, &QTimer::timeout, &com, [&clients, &com, &end] {
      if (clients.Count() != 0 || !com.Idle()) return;
      end();
    });
    auto endWhenIdle = [&idleEnd] { idleEnd.start(); };
    QObject::connect(&clients, &wrapperservice::ClientRegistry::CountChanged, &com, endWhenIdle);
    QObject::connect(&com, &WrapperCom2::BecameIdle, &com, endWhenIdle);
  }
  const int result = app->exec();
  bus.unregisterObject(OBJECT_PATH);
  bus.interface()->unregisterService(BUS_NAME);
  return result;
}
