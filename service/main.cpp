// KDLWrapperService: the desktop's signing service. Started by the session bus on the first call
// (or by hand); a second instance ends at once.
#include <QApplication>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>


#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/GuiThread.h"
#include "platform/KnownFolders.h"
#include "platform/Module.h"
#include "platform/ProgramHelp.h"
#include "platform/QtTranslations.h"
#include "platform/StopSignals.h"
#include "service/BusLoss.h"
#include "service/CommandLine.h"
#include "service/ProgramEnvironment.h"
#include "service/ConfigurationFiles.h"
#include "service/QVWrapperCom.h"
#include "service/Registration.h"
#include "service/ServiceNames.h"
#include "service/ServiceResources.h"
#include "service/TestClient.h"
#include "service/WrapperService.h"
#include "com.vantorel.Lumadex.IQVWrapperCom_adaptor.h"

namespace {

// The help text platform::AnswerHelpOrVersion prints; it is in Italian, like every message this
// program writes to standard error.
const char* const USAGE =
    "Uso: KDLWrapperService [-RegServer | -RegServerPerUser | -UnregServer | -UnregServerPerUser |\n"
    "                        -Service | -Test | -Reconfig]\n"
    "\n"
    "Il servizio di firma: tiene l'unica sessione della libreria di sicurezza del desktop e la offre\n"
    "ai programmi sul bus di sessione, che di solito lo avvia alla prima chiamata. Le opzioni si\n"
    "scrivono dopo \"-\" o \"/\", senza distinguere maiuscole e minuscole.\n"
    "\n"
    "  -RegServer           scrive il file di attivazione sotto il prefisso dell'installazione e, dopo\n"
    "                       uno spostamento, porta al nuovo posto le voci del desktop, dei file manager\n"
    "                       e di Python\n"
    "  -RegServerPerUser    scrive il file di attivazione dell'utente ($XDG_DATA_HOME/dbus-1/services)\n"
    "  -UnregServer         toglie il file di attivazione del prefisso\n"
    "  -UnregServerPerUser  toglie il file di attivazione dell'utente\n"
    "  -Service             come -RegServerPerUser, avviato da un'unità utente di systemd\n"
    "  -Test                prova il servizio da suo cliente: termina con 1 se la prova non riesce\n"
    "  -Reconfig            cancella i file di configurazione scaricati\n"
    "  --help               mostra questo aiuto\n"
    "  --version            mostra la versione\n";

// Builds a widget-capable QApplication only when a display is configured, otherwise a plain
// QCoreApplication. Either one is returned through the base type, so main runs exec() the same way
// in both cases.
std::unique_ptr<QCoreApplication> MakeApplication(int& argc, char** argv, bool gui) {
  if (!gui) return std::make_unique<QCoreApplication>(argc, argv);
  auto app = std::make_unique<QApplication>(argc, argv);
  // Qt quits on the last closed window by default, which would end the service along with its
  // window; here only the Finished connection below ends the loop.
  app->setQuitOnLastWindowClosed(false);
  return app;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace wrapperservice;
  // --help and --version are answered before any switch is parsed, and the program ends with 0.
  if (platform::AnswerHelpOrVersion(argc, argv, USAGE)) return 0;
  const std::vector<std::string> args(argv + 1, argv + argc);
  const Switch which = FindSwitch(args);
  // -Reconfig only deletes files and ends, without creating a Qt application or touching the bus.
  if (which == Switch::Reconfig) {
    DeleteConfigurationFiles();
    return 0;
  }
  const std::string program = platform::ProgramPath();
  // Every switch other than -Test ends here with RunRegistration's result. Only a run with no
  // switch and -Test go on to build the application.
  if (which != Switch::None && which != Switch::Test) return RunRegistration(which, program);

  const bool gui = platform::DisplayConfigured();
  auto app = MakeApplication(argc, argv, gui);
  platform::InstallQtTranslations();
  // -Test runs once the application exists and translations are installed, but before this process
  // registers any object or name on the bus.
  if (which == Switch::Test) return RunTestClient();

  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    fprintf(stderr, "KDLWrapperService: bus di sessione non disponibile (%s)\n",
            qPrintable(bus.lastError().message()));
    return 1;
  }

  ServiceOptions options;
  options.gui = gui;
  // The executable's folder, cut at the last '/': "/opt/l/bin/KDLWrapperService" gives
  // "/opt/l/bin". A path with no '/' makes rfind return npos, so the whole path is kept.
  options.programFolder = program.substr(0, program.rfind('/'));
  options.bus = bus;
  options.exitWhenStopOverdue = true;
  // The notes of outputs being placed outlive the user's session.
  options.placementNotes = PlacementRecords::DefaultFolder();
  CQVWrapperService service(options);
  CQVWrapperCom com(service);
  // Each adaptor is created with com as its parent, so Qt deletes it with com; it publishes com's
  // methods and signals on its own interface.
  new IQVWrapperComAdaptor(&com);
  new DQVWrapperEventsAdaptor(&com);
  new DesktopAdaptor(&com);
  // The object is there before the name, so the call that started us finds it; calls wait in
  // the worker's queue until the library is up.
  if (!bus.registerObject(OBJECT_PATH, &com)) {
    fprintf(stderr, "KDLWrapperService: oggetto non registrabile sul bus\n");
    return 1;
  }
  // A name that is already taken means another instance answers. This one ends with 0, and its
  // object registration goes with the process.
  if (ClaimBusName(bus, BUS_NAME, "KDLWrapperService") != NameClaim::Taken) return 0;

  // A stop held up past its grace ends at a repeated signal, as when it is overdue: the call under
  // way leaves nothing first.
  platform::CatchStopSignals(&service, [&service] { service.EndQuietly(); }, platform::RepeatedStop::ExitWhenHeldUp,
                             [&service] { service.LeaveNothingOfTheRunningCall(); });

  // Finished from the service stops the event loop, which makes exec() below return.
  QObject::connect(&service, &CQVWrapperService::Finished, app.get(), [] { QCoreApplication::quit(); });
  LoadServiceResources();
  // The service starts only after the stop signals are caught and Finished is connected, so an end
  // that comes early still quits the loop.
  service.Start();
  const int result = app->exec();
  // Object and name are given up after the loop ends. On return, com is destroyed before service,
  // the reverse of their declaration, and com holds service.
  bus.unregisterObject(OBJECT_PATH);
  bus.interface()->unregisterService(BUS_NAME);
  return result;
}
