// The extension's settings, read when a command starts: the suite's registry values and the
// extension's own INI file. They travel with the command; no command acts on them.
#pragma once

#include <QString>

namespace shellext {

struct ShellConfig {
    bool smimeState = false;
    QString workingFolder;
    QString extensions;
    bool sureDel = false;
    QString enabledFunctions = QStringLiteral("1111111111");
    int denyAddSign = 1;
    int enabledVisualSign = 1;
    int denyTSOnSign = 0;
    int denyChangePathOnSignEnc = 0;
};

// The INI file "VtrKDLWrapperShell.ini": $XDG_CONFIG_HOME/lumadex/ first, then each folder of
// $XDG_CONFIG_DIRS; empty when there is none.
QString FindShellIni();
// Registry key Software\Vantorel\Lumadex\KDL (local machine) and section [ShellConfig] of the
// INI file; missing values keep their defaults. The working folder is created (one level) when
// it is read.
ShellConfig ReadShellConfig();

}  // namespace shellext
