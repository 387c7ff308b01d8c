// A viewer program around its bus object: switches, registration, single instance, idle exit.
#pragma once

#include <QDBusConnection>
#include <QString>
#include <QStringList>

#include <memory>
#include <string>
#include <vector>

#include "viewers/common/ViewerCodes.h"

namespace viewers {

inline constexpr const char* VIEWER_OBJECT_PATH = "/com/vantorel/Lumadex/IVisualizzatore";
const char* BusName(Viewer viewer);

enum class ViewerSwitch { NONE, EMBEDDING, REGSERVER, UNREGSERVER };
// The first of "Embedding", "Automation", "RegServer", "UnregServer" after "-" or "/", any case.
ViewerSwitch FindViewerSwitch(const std::vector<std::string>& args);
// The activation file of the per-user bus services; 0, or 1 when it cannot be written or removed.
int RunViewerRegistration(Viewer viewer, bool registering, const std::string& exePath);

class ViewerWindows;

// The object, its core and its client list on bus; windows: the viewer's windows (headless or
// the kit's when null, by the display).
class ViewerServer {
public:
    ViewerServer(Viewer viewer, const QDBusConnection& bus, std::unique_ptr<ViewerWindows> windows = nullptr);
    ~ViewerServer();
    // Registers the object and then the well-known name; false when either is taken.
    bool Publish();
    // Calls QCoreApplication::quit when no client is left and no call runs for graceMs.
    void QuitWhenIdle(int graceMs);
    // The bus connections that count as clients now.
    QStringList ClientNames() const;
    // A stop signal: the name goes, so that a later call starts a new viewer, and every call
    // not done answers that this one is ending (ViewerObject::Stop).
    void Stop();

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

// The whole program.
int RunViewerProgram(Viewer viewer, int argc, char** argv);

}  // namespace viewers
