// An engine with a configuration page, for the configuration dialog's tests; built once per
// variant (see CMakeLists.txt). Its settings live in "Plugins\<target>": "note" is the text of
// the page's edit 1006, "refuse" set to 1 makes the page refuse to be left, and "reloads" counts
// how often the host had it read its settings.
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>

#include "library/core/EngineData.h"
#include "platform/DialogControls.h"

namespace {

EngineData data;
const char* const SECTION = "Plugins\\" CTE_TAG;
const int IDC_NOTE = 1006;

int ReadNumber(const char* key) {
  int value = 0;
  return data.ReadConfig(SECTION, key, nullptr, 0, &value, nullptr) == 0 ? value : 0;
}

QWidget* CreatePage(QWidget* parent) {
  auto* page = new QWidget(parent);
  auto* note = new QLineEdit(page);
  note->setProperty(platform::CONTROL_ID_PROPERTY, IDC_NOTE);
  char text[256] = "";
  data.ReadConfig(SECTION, "note", text, sizeof text, nullptr, nullptr);
  note->setText(QString::fromUtf8(text));
  (new QVBoxLayout(page))->addWidget(note);
  QObject::connect(note, &QLineEdit::textChanged, page, [page] { page->setWindowModified(true); });
  return page;
}

int ApplyPage(QWidget* page) {
  if (ReadNumber("refuse")) return 0;
  auto* note = page->findChild<QLineEdit*>();
  data.WriteConfig(SECTION, "note", note->text().toUtf8().constData(), 0);
  page->setWindowModified(false);
  return 1;
}

EnginePropertyPage pageRecord = {CTE_TITLE, CreatePage, ApplyPage};

int Init() { return 0; }
void Finalize() {}
EnginePropertyPage* GetPropertyPage() { return &pageRecord; }
int IsEnabled() { return CTE_ENABLED; }
void LoadSaveSettings(int save) {
  if (!save) data.WriteConfig(SECTION, "reloads", nullptr, ReadNumber("reloads") + 1);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) EngineData* Get_EngineData(void) {
  data.name = CTE_NAME;
  data.description = CTE_TITLE;
  data.number = "1";
  data.version = "1.0";
  data.category = CTE_CATEGORY;
  data.Init = Init;
  data.Finalize = Finalize;
  data.GetPropertyPage = GetPropertyPage;
  data.IsEnabled = IsEnabled;
  data.LoadSaveSettings = LoadSaveSettings;
  return &data;
}
