// The select-from-list dialog (106): a prompt, a list of lines, OK and Cancel. It serves the
// token choice at login, where lines are plain, and the key chooser, where each line carries its
// certificate and a double click shows it.
#pragma once
#include <openssl/x509.h>

#include "platform/Hwnd.h"

#define IDD_SELECTFROMLIST 106
#define IDC_SELECT_PROMPT 1006
#define IDC_SELECT_LIST 1009

// The dialog's object name, by which it can be found among the top-level windows.
#define SELECT_FROM_LIST_NAME "SelectFromListDialog"

enum SelectFromListMode {
  SELECT_LIST_PLAIN = 0,         // a double click chooses the line
  SELECT_LIST_CERTIFICATES = 1,  // line i carries certificate i of certs; a double click shows it
};

// items: lines, each ended by ";" (text after the last ";" is not shown). Runs modally on the GUI
// thread, owned by owner, while the calling thread waits. The index of the chosen line, or -1 when
// cancelled or when no GUI can be had (a caller without a display never waits on a dialog).
int SelectFromList(HWND owner, const char* title, const char* prompt, const char* items, int mode,
                   STACK_OF(X509)* certs);
