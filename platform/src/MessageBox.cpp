/*
 * Shows Windows-style message boxes with Qt, mapping the MB_ flag bits to icons and button sets
 * and the pressed button back to an ID answer. When the prompt cannot run on the GUI thread, the
 * text goes to an installable sink, or to standard error when none is set, and also to an optional
 * log. A fixed answer then stands in for the user's choice. Notices are posted to the GUI thread
 * and shown without waiting.
 */
#include "platform/MessageBox.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QString>

#include <cstdio>
#include <mutex>

#include "platform/GuiThread.h"

namespace platform {
namespace {

std::mutex sinkMutex;
std::function<void(const std::string&, const std::string&)> headlessSink;
std::function<void(const std::string&, const std::string&)> headlessLog;

QMessageBox::Icon IconOf(unsigned flags) {
  // Bits 0xF0 pick the icon and bits 0xF pick the button set, as in the Windows flag layout.
  switch (flags & 0xF0) {
    case MB_ICONERROR: return QMessageBox::Critical;
    case MB_ICONQUESTION: return QMessageBox::Question;
    case MB_ICONWARNING: return QMessageBox::Warning;
    case MB_ICONINFORMATION: return QMessageBox::Information;
    default: return QMessageBox::NoIcon;
  }
}

int ShowWithQt(HWND owner, const std::string& text, const std::string& caption, unsigned flags) {
  QMessageBox box(IconOf(flags), QString::fromUtf8(caption.c_str()), QString::fromUtf8(text.c_str()),
                  QMessageBox::NoButton, WidgetFromHwnd(owner));
  struct Choice {
    QMessageBox::StandardButton button;
    int id;
  };
  std::vector<Choice> choices;
  switch (flags & 0xF) {
    case MB_OKCANCEL: choices = {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}}; break;
    case MB_ABORTRETRYIGNORE:
      choices = {{QMessageBox::Abort, IDABORT}, {QMessageBox::Retry, IDRETRY}, {QMessageBox::Ignore, IDIGNORE}};
      break;
    case MB_YESNOCANCEL:
      choices = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}, {QMessageBox::Cancel, IDCANCEL}};
      break;
    case MB_YESNO: choices = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}}; break;
    case MB_RETRYCANCEL: choices = {{QMessageBox::Retry, IDRETRY}, {QMessageBox::Cancel, IDCANCEL}}; break;
    default: choices = {{QMessageBox::Ok, IDOK}}; break;
  }
  QMessageBox::StandardButtons buttons;
  for (auto& c : choices) buttons |= c.button;
  box.setStandardButtons(buttons);
  // The users read Italian; Qt's own button texts are English without a translation installed.
  struct Caption {
    QMessageBox::StandardButton button;
    const char* text;
  };
  static const Caption captions[] = {{QMessageBox::Yes, "&Sì"},       {QMessageBox::No, "&No"},
                                     {QMessageBox::Cancel, "Annulla"}, {QMessageBox::Abort, "&Interrompi"},
                                     {QMessageBox::Retry, "&Riprova"}, {QMessageBox::Ignore, "I&gnora"}};
  for (const Caption& c : captions)
    if (QAbstractButton* b = box.button(c.button)) b->setText(QString::fromUtf8(c.text));
  // The second choice is the default only with MB_DEFBUTTON2 and more than one button, e.g.
  // MB_YESNO|MB_DEFBUTTON2 makes No the default. Other default bits keep the first choice.
  size_t def = (flags & MB_DEFBUTTON2) && choices.size() > 1 ? 1 : 0;
  box.setDefaultButton(choices[def].button);
  if (flags & (MB_SYSTEMMODAL | MB_TOPMOST)) box.setWindowFlag(Qt::WindowStaysOnTopHint);
  box.setObjectName(QStringLiteral("MessageBox"));
  auto pressed = static_cast<QMessageBox::StandardButton>(box.exec());
  for (auto& c : choices)
    if (c.button == pressed) return c.id;
  // A result matching no listed choice gets the headless answer.
  return HeadlessAnswer(flags);
}

}  // namespace

// Answer taken when nobody can choose: OK for MB_OK, Abort for abort/retry/ignore, No for yes/no,
// and Cancel for every other set.
int HeadlessAnswer(unsigned flags) {
  switch (flags & 0xF) {
    case MB_OK: return IDOK;
    case MB_ABORTRETRYIGNORE: return IDABORT;
    case MB_YESNO: return IDNO;
    default: return IDCANCEL;
  }
}

void SetHeadlessMessageSink(std::function<void(const std::string&, const std::string&)> sink) {
  std::lock_guard<std::mutex> lock(sinkMutex);
  headlessSink = std::move(sink);
}

void SetHeadlessMessageLog(std::function<void(const std::string&, const std::string&)> log) {
  std::lock_guard<std::mutex> lock(sinkMutex);
  headlessLog = std::move(log);
}

namespace {

// A box's text where nobody can see the box.
void SayHeadless(const std::string& text, const std::string& caption) {
  // Called outside the lock: the log a box's text goes to may itself have a box to show.
  std::function<void(const std::string&, const std::string&)> sink, log;
  {
    std::lock_guard<std::mutex> lock(sinkMutex);
    sink = headlessSink;
    log = headlessLog;
  }
  if (sink)
    sink(text, caption);
  else
    fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  if (log) log(text, caption);
}

}  // namespace

int ShowMessageBox(HWND owner, const std::string& text, const std::string& caption, unsigned flags) {
  int result = 0;
  // Only when the prompt ran on the GUI thread does result hold the user's choice; otherwise the
  // text is sent headless.
  if (RunPromptOnGuiThread([&] { result = ShowWithQt(owner, text, caption, flags); })) return result;
  SayHeadless(text, caption);
  return HeadlessAnswer(flags);
}

void ShowNotice(const std::string& text, const std::string& caption, unsigned flags) {
  const QString title = QString::fromUtf8(caption.c_str()), body = QString::fromUtf8(text.c_str());
  const QMessageBox::Icon icon = IconOf(flags);
  // Caption, body and icon are captured by value because the box is made later on the GUI thread,
  // possibly after this call returns.
  const bool posted = PostToGuiThread([title, body, icon] {
    auto* box = new QMessageBox(icon, title, body, QMessageBox::Ok);
    // A message box is modal unless told otherwise.
    box->setWindowModality(Qt::NonModal);
    // The box deletes itself on close, as nothing else keeps the pointer.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("MessageBox"));
    box->show();
  });
  // When nothing could be posted to a GUI thread, the notice is only written out.
  if (!posted) SayHeadless(text, caption);
}

}  // namespace platform
