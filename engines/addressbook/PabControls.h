// The numbers of the engine's dialogs and controls, by which code, texts and tests address them,
// and what the dialogs build alike.
#pragma once

#include <QPointer>
#include <QString>
#include <string>
#include <utility>

#include "platform/DialogControls.h"

class QDialog;
class QDialogButtonBox;

namespace pab {

// The address book (dialog 104).
inline constexpr int IDC_BOOK_CONTACTS = 1000;
inline constexpr int IDC_BOOK_CHOSEN = 1001;
inline constexpr int IDC_BOOK_NEW = 1004;
inline constexpr int IDC_BOOK_DELETE = 1005;
inline constexpr int IDC_BOOK_SELECT_FILE = 1008;
inline constexpr int IDC_BOOK_REFRESH = 1009;
inline constexpr int IDC_BOOK_PROPERTIES = 1010;
inline constexpr int IDC_BOOK_COUNT = 1016;
inline constexpr int IDC_BOOK_SEARCH = 1017;
inline constexpr int IDC_BOOK_ICON = 1022;
inline constexpr int IDC_BOOK_FILE = 1023;
inline constexpr int IDC_BOOK_ADD = 1025;
inline constexpr int IDC_BOOK_REMOVE = 1026;

// The directory search (dialog 106).
inline constexpr int IDC_SEARCH_BASE = 1020;
inline constexpr int IDC_SEARCH_SERVER = 1021;
inline constexpr int IDC_SEARCH_FILTER = 1022;
inline constexpr int IDC_SEARCH_ACTIVE_DIRECTORY = 1027;

// Looking for a person in the machine's own directory.
inline constexpr int IDC_FIND_NAME = 1041;

// The entries a directory search found.
inline constexpr int IDC_RESULTS_LIST = 1200;
inline constexpr int IDC_RESULTS_ADD = 1201;
inline constexpr int IDC_RESULTS_COUNT = 1202;

// A contact's details, and a new contact.
inline constexpr int IDC_CONTACT_NAME = 1101;
inline constexpr int IDC_CONTACT_EMAIL = 1102;
inline constexpr int IDC_CONTACT_CERTIFICATES = 1103;
inline constexpr int IDC_CONTACT_ADD_CERTIFICATE = 1104;
inline constexpr int IDC_CONTACT_REMOVE_CERTIFICATE = 1105;
inline constexpr int IDC_CONTACT_MESSAGE = 1106;

// The configuration page (dialog 103).
inline constexpr int IDC_PABPAGE_ENABLED = 1001;
inline constexpr int IDC_PABPAGE_BASE = 1020;
inline constexpr int IDC_PABPAGE_SERVER = 1021;
inline constexpr int IDC_PABPAGE_FILTER = 1022;
inline constexpr int IDC_PABPAGE_OPEN_BOOK = 1024;
inline constexpr int IDC_PABPAGE_DEFAULT_BOOK = 1028;
inline constexpr int IDC_PABPAGE_SERVER_LABEL = 1029;
inline constexpr int IDC_PABPAGE_BASE_LABEL = 1030;
inline constexpr int IDC_PABPAGE_FILTER_LABEL = 1031;

template <typename T>
T* Numbered(T* control, int id) {
  platform::SetControlId(control, id);
  return control;
}

inline QString Qs(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
// What the user typed, without blanks around it.
inline std::string Std(const QString& text) { return text.trimmed().toUtf8().toStdString(); }

// A dialog made for one run. Its owner may be destroyed while it runs and take it along, so it
// lives on the heap; otherwise it goes when the run is over.
template <typename D>
class ScopedDialog {
 public:
  template <typename... A>
  explicit ScopedDialog(A&&... args) : dialog_(new D(std::forward<A>(args)...)) {}
  ~ScopedDialog() { delete dialog_.data(); }
  ScopedDialog(const ScopedDialog&) = delete;
  ScopedDialog& operator=(const ScopedDialog&) = delete;

  D* get() const { return dialog_.data(); }
  D* operator->() const { return dialog_.data(); }
  // False once the dialog went with its owner.
  explicit operator bool() const { return !dialog_.isNull(); }

 private:
  QPointer<D> dialog_;
};

// OK and Cancel, numbered IDOK and IDCANCEL; Cancel rejects the dialog, OK is the caller's.
QDialogButtonBox* OkCancelButtons(QDialog* dialog, const char* cancelText = "Annulla");

}  // namespace pab
