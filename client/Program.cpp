#include "client/Program.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

#include "client/KdlApp.h"
#include "platform/QtTranslations.h"

namespace kdl {

namespace {
bool Set(const char* name)
{
    const char* value = getenv(name);
    return value && *value;
}
}  // namespace

bool HasDisplay()
{
    return Set("DISPLAY") || Set("WAYLAND_DISPLAY") || Set("QT_QPA_PLATFORM");
}

int Main(int argc, char** argv, const Hooks& hooks)
{
    if (!HasDisplay()) {
        fprintf(stderr, "KDL: nessuno schermo disponibile (DISPLAY o WAYLAND_DISPLAY non impostati): "
                        "il programma non può partire.\n");
        return 1;
    }
    QApplication application(argc, argv);
    platform::InstallQtTranslations();
    QStringList arguments = QApplication::arguments();
    arguments.removeFirst();
    CKDLApp app(hooks);
    int exitCode = 0;
    if (!app.Start(arguments, exitCode)) return exitCode;
    return application.exec();
}

}  // namespace kdl
