// The signing service's object as callers on the bus reach it: the library's session behind it,
// as on a desktop (its windows closed by the harness as soon as they show), without keys, every
// path inside the scratch folder.
#include <QDBusConnectionInterface>

#include <cstdint>

#include "com.vantorel.Lumadex.IQVWrapperCom_adaptor.h"
#include "fuzz/BusCalls.h"
#include "fuzz/FuzzSupport.h"
#include "service/QVWrapperCom.h"
#include "service/ServiceNames.h"
#include "service/ServiceResources.h"
#include "service/WrapperService.h"

namespace {

fuzzsupport::BusCalls* Start() {
  using namespace wrapperservice;
  QDBusConnection& bus = fuzzsupport::ServerBus();
  ServiceOptions options;
  options.gui = true;
  // An installation without the main client: a call that starts it finds none.
  options.programFolder = fuzzsupport::ScratchFolder() + "/install";
  options.bus = bus;
  // For the whole process.
  static auto* service = new CQVWrapperService(options);
  auto* com = new CQVWrapperCom(*service, service);
  new IQVWrapperComAdaptor(com);
  if (!bus.registerObject(OBJECT_PATH, com) || !bus.interface()->registerService(BUS_NAME).isValid())
    fuzzsupport::Fail("the service object cannot be published");
  LoadServiceResources(LUMADEX_STAGE_DIR);
  bool ready = false;
  QObject::connect(service, &CQVWrapperService::Ready, [&ready] { ready = true; });
  service->Start();
  if (!fuzzsupport::WaitFor([&ready] { return ready; }, 60000)) fuzzsupport::Fail("the service never got ready");
  return new fuzzsupport::BusCalls(QStringLiteral("service/com.vantorel.Lumadex.IQVWrapperCom.xml"), METHOD_INTERFACE,
                                   BUS_NAME, OBJECT_PATH,
                                   {"inbuff", "outbuff", "detachorlist", "inputfile", "filein", "fileout", "param"});
}

}  // namespace

LUMADEX_BUS_FUZZ_TARGET(Start())
