#include "viewers/common/ViewerServer.h"

#include <QApplication>
#include <QDBusConnectionInterface>
#include <QTimer>

#include <strings.h>

#include <cstdio>
#include <cstdlib>

#include "clientkit/core/ClientTempFiles.h"
#include "clientkit/core/TempFolderUse.h"
#include "clientkit/core/WorkingFolder.h"
#include "clientkit/widgets/DefaultPrompts.h"
#include "platform/GuiThread.h"
#include "platform/KnownFolders.h"
#include "platform/MessageBox.h"
#include "platform/Module.h"
#include "platform/QtTranslations.h"
#include "platform/ResourceLibrary.h"
#include "platform/StopSignals.h"
#include "service/BusLoss.h"
#include "service/ClientRegistry.h"
#include "service/ProgramEnvironment.h"
#include "viewers/common/ElvarisObject.h"
#include "viewers/common/VedrixObject.h"
#include "viewers/common/ViewerWindows.h"
#include "com.vantorel.Lumadex.Elvaris.IIVisualizzatore_adaptor.h"
#include "com.vantorel.Lumadex.Vedrix.IIVisualizzatore_adaptor.h"

namespace viewers {

using platform::DisplayConfigured;
using platform::ProgramPath;

namespace {


}  // namespace

const char* BusName(Viewer viewer)
{
    return viewer == Viewer::Vedrix ? "com.vantorel.Lumadex.Vedrix" : "com.vantorel.Lumadex.Elvaris";
}

ViewerSwitch FindViewerSwitch(const std::vector<std::string>& args)
{
    for (const std::string& arg : args) {
        if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '/')) continue;
        const char* word = arg.c_str() + 1;
        if (strcasecmp(word, "Embedding") == 0 || strcasecmp(word, "Automation") == 0) return ViewerSwitch::EMBEDDING;
        if (strcasecmp(word, "RegServer") == 0) return ViewerSwitch::REGSERVER;
        if (strcasecmp(word, "UnregServer") == 0) return ViewerSwitch::UNREGSERVER;
    }
    return ViewerSwitch::NONE;
}

int RunViewerRegistration(Viewer viewer, bool registering, const std::string& exePath)
{
    const std::string file = wrapperservice::PerUserActivationFile(BusName(viewer));
    if (!registering) return wrapperservice::RemoveRegistrationFile(file, ProgramName(viewer)) ? 0 : 1;
    // The user's file, and the installation's own, when there is one, brought to the program's
    // place (the tree was moved): the viewer has no switch of its own for the prefix.
    const bool written =
        wrapperservice::WriteActivationFile(file, ProgramName(viewer), BusName(viewer), exePath, "-Embedding");
    const bool brought =
        wrapperservice::BringActivationFile(wrapperservice::PrefixActivationFile(exePath, BusName(viewer)),
                                            ProgramName(viewer), BusName(viewer), exePath, "-Embedding");
    return written && brought ? 0 : 1;
}

struct ViewerServer::Parts {
    Viewer viewer;
    QDBusConnection bus;
    std::unique_ptr<ViewerWindows> windows;
    clientkit::DefaultPrompts prompts;
    wrapperservice::ClientRegistry clients;
    ViewerCore core;
    std::unique_ptr<ViewerObject> object;
    QTimer idle;

    Parts(Viewer v, const QDBusConnection& b, std::unique_ptr<ViewerWindows> w)
        : viewer(v), bus(b), windows(std::move(w)), clients(b), core(v, *windows, prompts, b)
    {
    }
};

ViewerServer::ViewerServer(Viewer viewer, const QDBusConnection& bus, std::unique_ptr<ViewerWindows> windows)
{
    if (!windows) windows = DisplayConfigured() ? MakeKitWindows(viewer) : MakeHeadlessWindows(viewer);
    parts_ = std::make_unique<Parts>(viewer, bus, std::move(windows));
    if (viewer == Viewer::Vedrix) {
        auto* object = new VedrixObject(parts_->core, parts_->clients);
        new VedrixIIVisualizzatoreAdaptor(object);
        parts_->object.reset(object);
    } else {
        auto* object = new ElvarisObject(parts_->core, parts_->clients);
        new ElvarisIIVisualizzatoreAdaptor(object);
        parts_->object.reset(object);
    }
}

ViewerServer::~ViewerServer()
{
    parts_->bus.unregisterObject(VIEWER_OBJECT_PATH);
    parts_->bus.interface()->unregisterService(BusName(parts_->viewer));
}

bool ViewerServer::Publish()
{
    if (!parts_->bus.registerObject(VIEWER_OBJECT_PATH, parts_->object.get())) return false;
    return wrapperservice::ClaimBusName(parts_->bus, BusName(parts_->viewer), ProgramName(parts_->viewer)) ==
           wrapperservice::NameClaim::Taken;
}

QStringList ViewerServer::ClientNames() const
{
    return parts_->clients.Names();
}

void ViewerServer::Stop()
{
    parts_->bus.interface()->unregisterService(BusName(parts_->viewer));
    parts_->object->Stop();
}

void ViewerServer::QuitWhenIdle(int graceMs)
{
    parts_->idle.setSingleShot(true);
    parts_->idle.setInterval(graceMs);
    // A call still running (a window shown for a client that left) keeps the server.
    QObject::connect(&parts_->idle, &QTimer::timeout, [this] {
        if (parts_->clients.Count() == 0 && parts_->object->Idle()) QCoreApplication::quit();
    });
    QObject::connect(&parts_->clients, &wrapperservice::ClientRegistry::CountChanged, &parts_->idle, [this](int count) {
        if (count == 0) parts_->idle.start();
        else parts_->idle.stop();
    });
    QObject::connect(parts_->object.get(), &ViewerObject::BecameIdle, &parts_->idle, [this] {
        if (parts_->clients.Count() == 0) parts_->idle.start();
    });
    parts_->idle.start();
}

int RunViewerProgram(Viewer viewer, int argc, char** argv)
{
    const ViewerSwitch which = FindViewerSwitch(std::vector<std::string>(argv + 1, argv + argc));
    if (which == ViewerSwitch::REGSERVER || which == ViewerSwitch::UNREGSERVER)
        return RunViewerRegistration(viewer, which == ViewerSwitch::REGSERVER, ProgramPath());

    std::unique_ptr<QCoreApplication> app;
    if (DisplayConfigured()) {
        auto gui = std::make_unique<QApplication>(argc, argv);
        gui->setQuitOnLastWindowClosed(false);
        app = std::move(gui);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    platform::InstallQtTranslations();
    // Without its dialogs and texts the viewer could only refuse every call: it says so and ends
    // before it takes its name, so the client's call fails at once.
    std::string reason;
    if (!platform::LoadResourceLibrary(&reason)) {
        const std::string caption = ProgramName(viewer);
        const std::string text = "Impossibile caricare la libreria delle risorse: il programma non può partire.";
        fprintf(stderr, "%s: %s (%s)\n", caption.c_str(), text.c_str(), reason.c_str());
        if (DisplayConfigured()) platform::ShowMessageBox(nullptr, text, caption, platform::MB_OK | platform::MB_ICONERROR);
        return 1;
    }
    // The working copies of previews and signatures live in the clients' temporary folder, held
    // in use while the viewer runs: no other program's start empties it under them. They are made
    // in a folder of the viewer's own there, which goes with the viewer; the folder of a viewer
    // killed outright goes at the next start of a program that keeps one.
    clientkit::TempFolderUse tempUse;
    clientkit::WorkingFolder working(viewer == Viewer::Vedrix ? "vedrix." : "elvaris.");
    if (!tempUse.Begin(false) || !working.Begin())
        fprintf(stderr, "%s: cartella temporanea non utilizzabile (%s)\n", ProgramName(viewer),
                qPrintable(clientkit::ClientTempFolder()));
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        fprintf(stderr, "bus di sessione non disponibile\n");
        return 1;
    }
    ViewerServer server(viewer, bus);
    // Started by the bus for a client: ends a little after its last client. Started by hand:
    // runs until stopped. Either way it ends with its session bus, lost from here on.
    wrapperservice::EndWithBus(bus, ProgramName(viewer), app.get());
    // A second instance leaves the calls to the first.
    if (!server.Publish()) return 0;
    if (which == ViewerSwitch::EMBEDDING) server.QuitWhenIdle(3000);

    // A stop signal (a log-out sends one to every program of the session) ends the viewer with
    // its windows closed, each call it had not done answered as such, never as the person's cancel.
    platform::CatchStopSignals(app.get(), [&server] {
        server.Stop();
        wrapperservice::LeaveEventLoops();
    });
    return app->exec();
}

}  // namespace viewers
