// One command of the file-manager menu on the chosen paths, start to end: packing of folders and
// groups, preview before a signature, the service calls per path, the report in the viewer, and
// one final box.
#pragma once

#include <QDBusConnection>
#include <QStringList>

#include "shellext/helper/ShellConfig.h"
#include "shellext/helper/ShellPrompts.h"

namespace shellext {

// How a command ended, as its last message told: every path done; a path failed (the failure
// message); or the person's own answers are the only reason a path was not done.
enum class ShellOutcome { SUCCEEDED, FAILED, CANCELLED };

// command: 0..8 in the menu's order. The settings travel with the command; none is consulted.
ShellOutcome RunShellCommand(int command, const QStringList& paths, const ShellConfig& config, ShellPrompts& prompts,
                     const QDBusConnection& bus = QDBusConnection::sessionBus());

}  // namespace shellext
