// The engine's configuration page: built from the engine's controls, filled from and read into
// its settings, asking before edits are dropped or kept.
#include <QAbstractButton>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QTabWidget>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engines/common/TextUtil.h"
#include "engines/frame/FrameState.h"
#include "platform/DialogControls.h"
#include "platform/GuiThread.h"
#include "platform/MessageBox.h"

namespace engine_frame {
namespace {

// Name of the dynamic property where BuildPage stores the address of the page's PageState, so
// StateOf can find the state from the page pointer alone.
constexpr const char* STATE_PROPERTY = "lumadexEnginePageState";
// Key prefix passed, together with the engine's name and the page's window, in the mode 1 request
// to the host's GetStringRes when a page is built.
constexpr const char* PAGE_TEXT_PREFIX = "IDD_P12PAGE1_";
// Used as the message box text when the host has no string service, and as the default text in the
// mode 2 request otherwise; the part before '|' is the message and the part after it is the
// caption.
constexpr const char* QUESTION_DEFAULT = "Applicare le modifiche effettuate?|Configurazione modificata!";

// Lives as a child of its page.
class PageState : public QObject {
 public:
  // With the page as its QObject parent, the page owns the state and deletes it along with itself.
  explicit PageState(QWidget* page) : QObject(page), page_(page) {}
  // changed means the page holds edits that have been neither stored nor dropped; filling is true
  // while Fill writes values into controls, so their change signals do not mark the page.
  bool changed = false;
  bool filling = false;

 protected:
  // The page comes to the front and takes the focus the first time it is shown.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == page_ && event->type() == QEvent::Show && !shown_) {
      shown_ = true;
      ForceForegroundWindow(page_);
      page_->setFocus();
    }
    // Returning false lets every event, the show event included, reach the page unchanged.
    return false;
  }

 private:
  QWidget* page_;
  bool shown_ = false;
};

// A page not built by BuildPage has no such property and yields null; MarkPageChanged then does
// nothing, and ApplyPage answers 1 without asking.
PageState* StateOf(QWidget* page) {
  if (!page) return nullptr;
  QVariant v = page->property(STATE_PROPERTY);
  return v.isValid() ? reinterpret_cast<PageState*>(v.value<quintptr>()) : nullptr;
}

// Sets the flag and the window's modified mark together, so isWindowModified always reports the
// same as changed.
void SetChanged(QWidget* page, PageState* state, bool changed) {
  state->changed = changed;
  page->setWindowModified(changed);
}

// Collects the bound control and each listed radio button that exists on the page; ids the page
// lacks are skipped. The radio list ends at the first 0.
std::vector<QWidget*> ControlsOf(QWidget* page, const EngineSetting& s) {
  std::vector<QWidget*> controls;
  if (s.control)
    if (QWidget* w = platform::FindControl(page, s.control)) controls.push_back(w);
  for (int id : s.radios) {
    if (!id) break;
    if (QWidget* w = platform::FindControl(page, id)) controls.push_back(w);
  }
  return controls;
}

// Radio button i is checked only when value == minimum + i; with minimum 0 and value 1, radios[1]
// is checked and radios[0] unchecked. The bound control is then set by widget kind: checked when
// nonzero, combo index value - minimum, spin value, or otherwise decimal text.
void FillNumber(QWidget* page, const EngineSetting& s) {
  int value = *s.number;
  for (int i = 0; i < 4 && s.radios[i]; ++i)
    if (auto* b = qobject_cast<QAbstractButton*>(platform::FindControl(page, s.radios[i])))
      b->setChecked(value == s.minimum + i);
  QWidget* w = s.control ? platform::FindControl(page, s.control) : nullptr;
  // qobject_cast of null gives null, so when no control is found the whole chain does nothing.
  if (auto* b = qobject_cast<QAbstractButton*>(w)) b->setChecked(value != 0);
  else if (auto* c = qobject_cast<QComboBox*>(w)) c->setCurrentIndex(value - s.minimum);
  else if (auto* sp = qobject_cast<QSpinBox*>(w)) sp->setValue(value);
  else if (w) platform::SetControlText(page, s.control, std::to_string(value));
}

// Among the radios, the last checked button sets the value; if none is checked, the value already
// in the block stays.
void ReadNumber(QWidget* page, const EngineSetting& s) {
  for (int i = 0; i < 4 && s.radios[i]; ++i) {
    auto* b = qobject_cast<QAbstractButton*>(platform::FindControl(page, s.radios[i]));
    if (b && b->isChecked()) *s.number = s.minimum + i;
  }
  QWidget* w = s.control ? platform::FindControl(page, s.control) : nullptr;
  if (auto* b = qobject_cast<QAbstractButton*>(w)) {
    *s.number = b->isChecked() ? 1 : 0;
  } else if (auto* c = qobject_cast<QComboBox*>(w)) {
    // An index of -1 means no entry is selected, and the value in the block is kept.
    if (c->currentIndex() >= 0) *s.number = s.minimum + c->currentIndex();
  } else if (auto* sp = qobject_cast<QSpinBox*>(w)) {
    *s.number = sp->value();
  } else if (w) {
    // An edit holds an unsigned number; anything else reads as 0.
    std::string text = platform::GetControlText(page, s.control);
    // Worked cases: "12" gives 12; "12a" stops at 'a' and gives 0; "" gives 0; "-3" gives 0;
    // anything above INT32_MAX gives 0.
    char* end = nullptr;
    unsigned long v = strtoul(text.c_str(), &end, 10);
    *s.number = (end && *end == 0 && !text.empty() && text[0] != '-' && v <= INT32_MAX) ? static_cast<int>(v) : 0;
  }
}

// filling stays set through the engine's FillPage as well, so nothing written here marks the page.
// Each control's enabled state follows LockedAt for its index in the settings array.
void Fill(QWidget* page, PageState* state) {
  const EngineDefinition& definition = detail::Definition();
  state->filling = true;
  for (int i = 0; i < definition.settingCount; ++i) {
    const EngineSetting& s = definition.settings[i];
    if (s.type == SettingType::Text) {
      if (s.text && s.control) platform::SetControlText(page, s.control, s.text);
    } else if (s.number) {
      FillNumber(page, s);
    }
    for (QWidget* w : ControlsOf(page, s)) w->setEnabled(!detail::LockedAt(i));
  }
  if (definition.FillPage) definition.FillPage(page);
  state->filling = false;
}

// Locked keys are read back too, because their disabled controls still hold the values Fill put
// there.
void Read(QWidget* page) {
  const EngineDefinition& definition = detail::Definition();
  for (int i = 0; i < definition.settingCount; ++i) {
    const EngineSetting& s = definition.settings[i];
    if (s.type == SettingType::Text) {
      if (!s.text || !s.control || s.textSize <= 0) continue;
      std::string text = platform::GetControlText(page, s.control);
      // Converts the UTF-8 control text into the engine's buffer, whose size textSize includes the
      // terminator.
      Utf8ToAnsi(text.c_str(), static_cast<int>(text.size()), s.text, s.textSize);
    } else if (s.number) {
      ReadNumber(page, s);
    }
  }
  // ReadPage runs after the bound keys have been read, so the engine can adjust them or add keys
  // the frame does not bind.
  if (definition.ReadPage) definition.ReadPage(page);
}

// Every user change of a bound control marks the page; changes made while filling do not.
void WatchChanges(QWidget* page, PageState* state) {
  // Every connection goes through MarkPageChanged, which checks filling. With state as the context
  // object, each connection ends when the page and its state are destroyed.
  auto mark = [page] { MarkPageChanged(page); };
  const EngineDefinition& definition = detail::Definition();
  for (int i = 0; i < definition.settingCount; ++i) {
    for (QWidget* w : ControlsOf(page, definition.settings[i])) {
      // For buttons, clicked is used: setChecked does not emit it, but user clicks and click() do.
      if (auto* b = qobject_cast<QAbstractButton*>(w)) QObject::connect(b, &QAbstractButton::clicked, state, mark);
      else if (auto* e = qobject_cast<QLineEdit*>(w)) QObject::connect(e, &QLineEdit::textChanged, state, mark);
      else if (auto* pe = qobject_cast<QPlainTextEdit*>(w)) QObject::connect(pe, &QPlainTextEdit::textChanged, state, mark);
      else if (auto* te = qobject_cast<QTextEdit*>(w)) QObject::connect(te, &QTextEdit::textChanged, state, mark);
      else if (auto* sp = qobject_cast<QSpinBox*>(w)) QObject::connect(sp, &QSpinBox::valueChanged, state, mark);
      else if (auto* c = qobject_cast<QComboBox*>(w)) {
        // Both signals are watched, so typing into an editable combo box marks the page as well as
        // picking an entry.
        QObject::connect(c, &QComboBox::currentIndexChanged, state, mark);
        QObject::connect(c, &QComboBox::editTextChanged, state, mark);
      }
    }
  }
}

// The engine's controls are created first so that Fill and WatchChanges can find them by id. The
// state property is set before the host request and Fill, and the final SetChanged clears any mark
// made during construction.
QWidget* BuildPage(QWidget* parent) {
  const EngineDefinition& definition = detail::Definition();
  EngineData& record = detail::Record();
  auto* page = new QWidget(parent);
  page->setObjectName(QStringLiteral("EnginePage"));
  if (definition.BuildPage) definition.BuildPage(page);
  auto* state = new PageState(page);
  page->setProperty(STATE_PROPERTY, QVariant::fromValue(reinterpret_cast<quintptr>(state)));
  // The pointer returned by this mode 1 request is not used.
  if (record.GetStringRes)
    record.GetStringRes(1, definition.name, PAGE_TEXT_PREFIX, nullptr, platform::HwndFromWidget(page), 0);
  Fill(page, state);
  WatchChanges(page, state);
  page->installEventFilter(state);
  SetChanged(page, state, false);
  return page;
}

// Returns the reply code. When the host has a string service, it returns that code in place of a
// text pointer, and the message box flags go in the size-or-flags argument.
int AskToApply(QWidget* page) {
  unsigned flags = platform::MB_YESNOCANCEL | platform::MB_ICONQUESTION;
  EngineData& record = detail::Record();
  if (record.GetStringRes) {
    const char* answer = record.GetStringRes(2, "PROP_PAGES", "TEXT_1", QUESTION_DEFAULT,
                                             platform::HwndFromWidget(page), static_cast<int>(flags));
    return static_cast<int>(reinterpret_cast<intptr_t>(answer));
  }
  // With no host service, the default question is split at '|' into message and caption for a
  // local message box.
  std::string text = QUESTION_DEFAULT;
  size_t bar = text.find('|');
  return platform::ShowMessageBox(platform::HwndFromWidget(page), text.substr(0, bar), text.substr(bar + 1), flags);
}

}  // namespace

// Does nothing for a page that has no state or is being filled.
void MarkPageChanged(QWidget* page) {
  PageState* state = StateOf(page);
  if (state && !state->filling) SetChanged(page, state, true);
}

// window() is the top-level window, so any widget inside the page can be passed.
void ForceForegroundWindow(QWidget* widget) {
  if (!widget) return;
  QWidget* window = widget->window();
  window->raise();
  window->activateWindow();
}

// Returns -1 when no engine is bound or count is below 1. result starts at -1 and keeps that value
// if the GUI lambda does not run.
int ShowEngineSheet(HWND owner, const char* caption, const char* const* titles, int count) {
  if (!Engine() || count < 1) return -1;
  int result = -1;
  platform::RunOnGuiThread([&] {
    // The sheet lives on the stack; addTab reparents each page to the tab widget, so all pages are
    // destroyed with the sheet.
    QDialog sheet(platform::WidgetFromHwnd(owner));
    sheet.setWindowTitle(QString::fromUtf8(caption ? caption : HeaderTitle()));
    auto* tabs = new QTabWidget(&sheet);
    std::vector<QWidget*> pages;
    for (int i = 0; i < count; ++i) {
      // Every tab is a separate page built from the same definition and bound to the same settings
      // block.
      QWidget* page = BuildPage(nullptr);
      tabs->addTab(page, QString::fromUtf8(titles && titles[i] ? titles[i] : PageTitle()));
      pages.push_back(page);
    }
    // Leaving a tab is leaving its page: a refusal brings the user back to it.
    int current = 0;
    // setCurrentIndex(current) emits currentChanged again; returning makes that re-entrant call
    // return at once, so the user is not asked twice.
    bool returning = false;
    // Example: the user is on tab 0 with edits and clicks tab 1. If the answer is Cancel,
    // ApplyPage gives 0, the sheet goes back to tab 0 and current stays 0. If the answer is Yes,
    // the page is stored and current becomes 1.
    QObject::connect(tabs, &QTabWidget::currentChanged, &sheet, [&](int index) {
      if (returning || index == current) return;
      if (!detail::ApplyPage(pages[current])) {
        returning = true;
        tabs->setCurrentIndex(current);
        returning = false;
        return;
      }
      current = index;
    });
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &sheet);
    // Pages are applied in order, and the first refusal keeps the sheet open. Pages applied before
    // that refusal stay stored.
    QObject::connect(buttons, &QDialogButtonBox::accepted, &sheet, [&] {
      for (QWidget* page : pages)
        if (!detail::ApplyPage(page)) return;
      sheet.accept();
    });
    // Cancel closes without asking; nothing is read from the pages, so the block and the database
    // keep their values.
    QObject::connect(buttons, &QDialogButtonBox::rejected, &sheet, &QDialog::reject);
    auto* layout = new QVBoxLayout(&sheet);
    layout->addWidget(tabs);
    layout->addWidget(buttons);
    result = sheet.exec() == QDialog::Accepted ? 1 : 0;
  });
  return result;
}

namespace detail {

// Builds the page on the GUI thread and hands it back to the calling thread.
QWidget* CreatePage(QWidget* parent) {
  QWidget* page = nullptr;
  platform::RunOnGuiThread([&] { page = BuildPage(parent); });
  return page;
}

// 1 means the page may be left, 0 means it must stay. On Yes, a CheckPage refusal returns before
// Read, keeping both the edits and the changed mark. On No, Fill restores the block's values.
// Cancel and any other reply give 0 with the edits kept.
int ApplyPage(QWidget* page) {
  PageState* state = StateOf(page);
  if (!state || !state->changed) return 1;
  switch (AskToApply(page)) {
    case platform::IDYES:
      if (Definition().CheckPage && !Definition().CheckPage(page)) return 0;
      Read(page);
      StoreSettings();
      break;
    case platform::IDNO:
      Fill(page, state);
      break;
    default:
      return 0;
  }
  SetChanged(page, state, false);
  return 1;
}

}  // namespace detail
}  // namespace engine_frame
