// A viewer's object as callers on the bus reach it, with the client kit's windows (closed by the
// harness as soon as they show) and the signing service, a program of this build, headless and
// without keys.
#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>

#include "clientkit/core/ClientTempFiles.h"
#include "fuzz/BusCalls.h"
#include "fuzz/FuzzSupport.h"
#include "viewers/common/ViewerServer.h"
#include "viewers/common/ViewerWindows.h"

namespace fuzzsupport {

// The viewer's object published, for the whole process.
inline BusCalls* StartViewer(viewers::Viewer viewer) {
  StartSigningServiceProgram();
  clientkit::CreateClientTempFolder();
  static auto* server = new viewers::ViewerServer(viewer, ServerBus(), viewers::MakeKitWindows(viewer));
  if (!server->Publish()) Fail("the viewer object cannot be published");
  const QString name = viewer == viewers::Viewer::Vedrix ? QStringLiteral("Vedrix") : QStringLiteral("Elvaris");
  return new BusCalls(QStringLiteral("viewers/%1/com.vantorel.Lumadex.%2.IIVisualizzatore.xml").arg(name.toLower(), name),
                      QStringLiteral("com.vantorel.Lumadex.%1.IIVisualizzatore").arg(name), viewers::BusName(viewer),
                      viewers::VIEWER_OBJECT_PATH,
                      {"docPath", "origDoc", "pathFileIn", "pathFileOut", "pathXmlFileIn", "pathSigned"});
}

}  // namespace fuzzsupport
