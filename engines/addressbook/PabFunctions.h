// The engine's operation table, and the windows it keeps open for the process: the book being
// managed and the choices of recipients in progress.
#pragma once

#include "platform/Hwnd.h"

namespace pab {

int PabGetStatus();
// The book in its management layout, owned by owner; when it is open already, it comes to the
// front instead. Returns 0.
int PabShowAddressBook(HWND owner);
// The user chooses recipients in the book: 0 with their list (host-allocated, zero counted in
// *length; null and 0 when nobody was chosen), or 1 when cancelled or no dialog could be shown.
int PabSelectRecipients(HWND owner, char** list, int* length);
// The list for the contacts that ";"-separated names designate: 0 when every name found one,
// 1 when some did not (those found are still in the list). Outputs untouched when none found.
int PabFindRecipients(const char* names, char** list, int* length);

// Closes the management window, as its Cancel would.
void CloseManagementWindow();
// Closes every window of the engine; for the engine's end.
void PabFinalize();

}  // namespace pab
