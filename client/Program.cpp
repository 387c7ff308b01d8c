#include "client/Program.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    // What follows "--" is paths only: Qt never sees them, so a file named like one of its
    // options is still a file.
    int optionsEnd = argc > 0 ? 1 : 0;
    while (optionsEnd < argc && std::strcmp(argv[optionsEnd], "--") != 0) ++optionsEnd;
    int qtArgc = optionsEnd;  // Qt takes out the options it knows
    QApplication application(qtArgc, argv);
    platform::InstallQtTranslations();
    QStringList arguments = QApplication::arguments();
    arguments.removeFirst();
    for (int i = optionsEnd; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    CKDLApp app(hooks);
    int exitCode = 0;
    if (!app.Start(arguments, exitCode)) return exitCode;
    return application.exec();
}

}  // namespace kdl
