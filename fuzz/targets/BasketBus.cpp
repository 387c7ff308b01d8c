// Batchor's basket object as callers on the bus reach it, with the signing service (a program of
// this build, headless and without keys) checking and signing the documents, and the review
// frame, closed by the harness as soon as it shows.
#include <cstdint>

#include "basket/BasketModel.h"
#include "basket/BasketNames.h"
#include "basket/SigningHost.h"
#include "basket/WrapperCom2.h"
#include "com.vantorel.Lumadex.IWrapperCom2_adaptor.h"
#include "fuzz/BusCalls.h"
#include "fuzz/FuzzSupport.h"
#include "service/ClientRegistry.h"

namespace {

fuzzsupport::BusCalls* Start() {
  using namespace batchor;
  fuzzsupport::StartSigningServiceProgram();
  QDBusConnection& bus = fuzzsupport::ServerBus();
  // For the whole process.
  static auto* clients = new wrapperservice::ClientRegistry(bus);
  static auto* host = new SigningHost(bus, true);
  static auto* model = new BasketModel(*host);
  static auto* com = new WrapperCom2(*model, *clients, bus);
  host->reviewStarting = [] { com->AnswerWaitingCalls(); };
  new IWrapperCom2Adaptor(com);
  if (!bus.registerObject(OBJECT_PATH, com) || !bus.interface()->registerService(BUS_NAME).isValid())
    fuzzsupport::Fail("the basket object cannot be published");
  // A basket of paths carries each document's path as its content.
  return new fuzzsupport::BusCalls(QStringLiteral("basket/com.vantorel.Lumadex.IWrapperCom2.xml"), METHOD_INTERFACE,
                                   BUS_NAME, OBJECT_PATH, {"xmlContent"});
}

}  // namespace

LUMADEX_BUS_FUZZ_TARGET(Start())
