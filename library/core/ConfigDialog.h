// The configuration dialog: a list of groups on the left (the library's pages, then the page of
// every loaded engine under the heading of its category) and, on the right, the sheet of the
// selected group.
#pragma once
#include "library/core/EngineData.h"
#include "platform/Hwnd.h"

class QWidget;

#define CONFIG_MAX_GROUPS 30
#define CONFIG_GROUP_CAPTION 100
#define CONFIG_GROUP_PAGES 10

struct ConfigGroup {
  char caption[CONFIG_GROUP_CAPTION];
  int pageCount;  // 0 for a heading
  EnginePropertyPage pages[CONFIG_GROUP_PAGES];
};

// One per process, rebuilt each time the dialog opens.
struct ConfigGroupTable {
  ConfigGroup groups[CONFIG_MAX_GROUPS];
  int count;
  int current;
  QWidget* sheet;
};

ConfigGroupTable* ConfigGroups();
void BuildConfigGroups();

// Builds the group table and shows the dialog modally on the GUI thread, owned by owner, while
// the calling thread waits. Closing it with "Esci" saves the library's database and reloads the
// engines' settings. Returns the command that closed it: 1 or 2 ("Esci", Enter, Escape),
// ID_CLOSE_FOR_UPDATE, or 0 when it could not be shown (no GUI, or already open).
int ShowBaseConfiguration(HWND owner);
inline int ShowConfigurationSheet(HWND owner) { return ShowBaseConfiguration(owner); }

// Creates the sheet of a group inside the configuration dialog.
QWidget* ShowGroupSheet(int group, QWidget* dialog);

// Hands command to the configuration dialog that holds widget once the current event is done, as
// a posted WM_COMMAND would reach it. False when widget is in no configuration dialog.
bool PostConfigDialogCommand(QWidget* widget, int command);

// Brings a window that has just opened to the front with the keyboard focus.
void ForceForegroundWindow(QWidget* window);
