// Vedrix's viewer object as callers on the bus reach it, with the client kit's windows (closed by
// the harness as soon as they show) and the signing service, a program of this build, headless
// and without keys.
#include <QDBusConnectionInterface>

#include <cstdint>

#include "clientkit/core/ClientTempFiles.h"
#include "fuzz/BusCalls.h"
#include "fuzz/FuzzSupport.h"
#include "viewers/common/ViewerServer.h"
#include "viewers/common/ViewerWindows.h"

namespace {

fuzzsupport::BusCalls* Start() {
  using namespace viewers;
  fuzzsupport::StartSigningServiceProgram();
  clientkit::CreateClientTempFolder();
  auto* server = new ViewerServer(Viewer::Vedrix, fuzzsupport::ServerBus(), MakeKitWindows(Viewer::Vedrix));
  if (!server->Publish()) fuzzsupport::Fail("the viewer object cannot be published");
  return new fuzzsupport::BusCalls(QStringLiteral("viewers/vedrix/com.vantorel.Lumadex.Vedrix.IIVisualizzatore.xml"),
                                   QStringLiteral("com.vantorel.Lumadex.Vedrix.IIVisualizzatore"), BusName(Viewer::Vedrix),
                                   VIEWER_OBJECT_PATH,
                                   {"docPath", "origDoc", "pathFileIn", "pathFileOut", "pathXmlFileIn", "pathSigned"});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzsupport::BusCalls* calls = Start();
  calls->Run(data, size);
  return 0;
}
