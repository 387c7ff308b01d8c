// Message boxes with the Win32 flag and result numbers, so callers keep their constants.
#pragma once
#include <functional>
#include <string>
#include "platform/Hwnd.h"

namespace platform {

enum : unsigned {
  MB_OK = 0x0, MB_OKCANCEL = 0x1, MB_ABORTRETRYIGNORE = 0x2, MB_YESNOCANCEL = 0x3,
  MB_YESNO = 0x4, MB_RETRYCANCEL = 0x5,
  MB_ICONERROR = 0x10, MB_ICONQUESTION = 0x20, MB_ICONWARNING = 0x30, MB_ICONINFORMATION = 0x40,
  MB_DEFBUTTON2 = 0x100, MB_SYSTEMMODAL = 0x1000, MB_TASKMODAL = 0x2000,
  MB_SETFOREGROUND = 0x10000, MB_TOPMOST = 0x40000,
};
enum : int { IDOK = 1, IDCANCEL = 2, IDABORT = 3, IDRETRY = 4, IDIGNORE = 5, IDYES = 6, IDNO = 7 };

// Shows the box (on the GUI thread, waiting for it) when a GUI can be had and the caller the
// thread works for has not gone; otherwise hands the text to the headless sink and answers as
// cancelled (IDOK for a box that only has OK).
int ShowMessageBox(HWND owner, const std::string& text, const std::string& caption, unsigned flags);

// A box that only tells (OK), shown without waiting for it: it goes to the GUI thread, which shows
// it as a window of its own that holds nothing up (not modal), and the call returns at once. For
// what a call that must not wait for a person has to say. Without a GUI the text goes where
// ShowMessageBox's would.
void ShowNotice(const std::string& text, const std::string& caption, unsigned flags);

// Where texts of boxes that cannot be shown go (the library logs them). Default: stderr.
void SetHeadlessMessageSink(std::function<void(const std::string& text, const std::string& caption)> sink);

// Also told every box that cannot be shown, whatever the sink (the library writes it to its log).
void SetHeadlessMessageLog(std::function<void(const std::string& text, const std::string& caption)> log);

// The answer a box gets when nobody can see it.
int HeadlessAnswer(unsigned flags);

}  // namespace platform
