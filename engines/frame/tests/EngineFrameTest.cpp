// The frame inside one process: this test is both the engine (it binds a definition) and the host (it
// writes fake services into the descriptor).
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QVBoxLayout>

#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engines/common/ModuleLog.h"
#include "engines/frame/EngineFrame.h"
#include "platform/DialogControls.h"
#include "platform/GuiThread.h"
#include "platform/MessageBox.h"
#include "testing/HostLog.h"

namespace {

using engine_frame::SettingType;

// The engine.
struct Block {
  // One global block, so kSettings can hold fixed addresses of its fields.
  int enabled;
  int level;
  int algorithm;
  int connection;
  // Sixteen bytes including the terminator, so a longer stored URL is cut to 15 characters when
  // loaded.
  char url[16];
} block;

// Covers each kind of binding: a Bool with default 1, a Number with no range shown in a line edit,
// a Number with range 0..2 shown in a combo box, a Number with range 0..1 shown as two radio
// buttons, and a Text with a default.
const engine_frame::EngineSetting kSettings[] = {
    {.key = "enabled", .number = &block.enabled, .defaultNumber = 1, .control = 1002},
    {.key = "level", .type = SettingType::Number, .number = &block.level, .defaultNumber = 7, .control = 1004},
    {.key = "algor", .type = SettingType::Number, .number = &block.algorithm, .minimum = 0, .maximum = 2,
     .control = 1005},
    {.key = "connectiontype", .type = SettingType::Number, .number = &block.connection, .minimum = 0, .maximum = 1,
     .radios = {1008, 1009}},
    {.key = "url", .type = SettingType::Text, .text = block.url, .textSize = sizeof block.url,
     .defaultText = "http://d", .control = 1006},
};

// The ids match the controls in kSettings. 1004 is a line edit, so level goes through the
// text-parsing path of ReadNumber.
void BuildPage(QWidget* page) {
  auto* layout = new QVBoxLayout(page);
  auto add = [&](QWidget* w, int id) {
    platform::SetControlId(w, id);
    layout->addWidget(w);
  };
  add(new QCheckBox(QStringLiteral("Abilitato"), page), 1002);
  add(new QLineEdit(page), 1004);
  auto* algorithms = new QComboBox(page);
  // The three entries stand for algorithm values 0, 1 and 2, matching the range minimum..maximum.
  algorithms->addItems({QStringLiteral("SHA256"), QStringLiteral("SHA-1"), QStringLiteral("RIPEMD160")});
  add(algorithms, 1005);
  // 1008 and 1009 are the radios for connection values 0 and 1.
  add(new QRadioButton(QStringLiteral("TSS Conn."), page), 1008);
  add(new QRadioButton(QStringLiteral("HTTP Conn."), page), 1009);
  add(new QLineEdit(page), 1006);
}

// Refuses an address without a scheme, as an engine whose values must be checked does.
bool CheckPage(QWidget* page) { return platform::GetControlText(page, 1006).rfind("http", 0) == 0; }

// A stub that answers 0; it exists only so the descriptor has a functions table.
int WipeFile(const char*, intptr_t, intptr_t) { return 0; }
const WipeFunctions kWipe = {nullptr, WipeFile};

// Gives no Init, Finalize, SetHWND or IsEnabled of its own, yet the descriptor still offers those
// entries, and enabledBeforeInit stays false.
const engine_frame::EngineDefinition kEngine = {
    .name = "FRAMETEST_ENGINE",
    .description = "Motore del frame",
    .number = "97",
    .version = "1.0.0.1",
    .category = ENGINE_CAT_WIPE,
    .functions = &kWipe,
    .settingsName = "FrameTest",
    .headerTitle = "FrameTest Configuration",
    .pageTitle = "FrameTest Parameters",
    .settings = kSettings,
    .settingCount = static_cast<int>(std::size(kSettings)),
    .BuildPage = BuildPage,
    .CheckPage = CheckPage,
};

}  // namespace

// Defines Get_EngineData inside the test binary, so the fixture reaches the descriptor directly.
LUMADEX_DEFINE_ENGINE(kEngine)

namespace {

// The host.
struct Stored {
  // Numbers are kept as text too, and Read turns them back with atoi.
  std::string value;
  int locked = 0;
};
// Keyed by section and key joined with a backslash, the same way Read and Write build their names.
std::map<std::string, Stored> store;
// Every write in order as "section\key=value", with text values in quotes so that text and numbers
// can be told apart.
std::vector<std::string> writes;
std::map<std::string, std::string> texts;
std::vector<std::string> requests;  // GetStringRes in dialog and message-box modes
void* requestWindow = nullptr;
// The reply a mode 2 request returns, as if the user had pressed that button.
int answer = platform::IDYES;

// Answers 1 for a missing key, which makes the frame use the default. A found key fills buf when
// one is given and value otherwise; the lock flag is reported either way.
int Read(const char* section, const char* key, char* buf, int size, int* value, int* locked) {
  auto it = store.find(std::string(section) + "\\" + key);
  if (it == store.end()) return 1;
  if (buf)
    snprintf(buf, size, "%s", it->second.value.c_str());
  else if (value)
    *value = atoi(it->second.value.c_str());
  if (locked) *locked = it->second.locked;
  return 0;
}

// Only the value is replaced, so a key stored as locked stays locked after the frame writes it.
int Write(const char* section, const char* key, const char* text, int value) {
  std::string name = std::string(section) + "\\" + key;
  writes.push_back(name + "=" + (text ? std::string("\"") + text + "\"" : std::to_string(value)));
  store[name].value = text ? text : std::to_string(value);
  return 0;
}

// Mode 0 copies the known text, or the default, into the caller's buffer and returns it. Other
// modes are recorded with their window; mode 2 returns the reply and every other mode returns
// null.
const char* StringRes(int mode, const char* section, const char* key, const char* defaultText, void* bufOrWindow,
                      int sizeOrFlags) {
  if (mode == 0) {
    auto it = texts.find(std::string(section) + "\\" + key);
    snprintf(static_cast<char*>(bufOrWindow), sizeOrFlags, "%s", it != texts.end() ? it->second.c_str() : defaultText);
    return static_cast<char*>(bufOrWindow);
  }
  requests.push_back(std::to_string(mode) + " " + section + " " + key + (defaultText ? std::string(" ") + defaultText : ""));
  requestWindow = bufOrWindow;
  if (mode == 2) {
    // The lowest four bits of the flags must be the yes/no/cancel button set.
    EXPECT_EQ(sizeOrFlags & 0xF, static_cast<int>(platform::MB_YESNOCANCEL));
    return reinterpret_cast<const char*>(static_cast<intptr_t>(answer));
  }
  return nullptr;
}

class EngineFrameTest : public ::testing::Test {
 protected:
  // Every test gets the same record, because BindEngine keeps one descriptor per module.
  EngineData* data = Get_EngineData();

  void SetUp() override {
    // Detaches the module log from any earlier host, so a line logged before WriteHostServices
    // reaches no host log.
    SetModuleLogSink(nullptr);
    store.clear();
    writes.clear();
    texts.clear();
    lumadex::testsupport::ClearHostLog();
    requests.clear();
  }

  // Plays the host by writing its services into the descriptor, where the frame reads them.
  void WriteHostServices() {
    data->Log = lumadex::testsupport::CaptureHostLog;
    data->ReadConfig = Read;
    data->WriteConfig = Write;
    data->GetStringRes = StringRes;
  }

  // Fails the test at once if the call cannot be run on the GUI thread.
  void OnGui(const std::function<void()>& fn) { ASSERT_TRUE(platform::RunOnGuiThread(fn)); }
};

TEST_F(EngineFrameTest, ExportGivesOneRecordLaidOutFromTheSpec) {
  EXPECT_EQ(Get_EngineData(), data);
  EXPECT_STREQ(data->name, "FRAMETEST_ENGINE");
  EXPECT_STREQ(data->description, "Motore del frame");
  EXPECT_STREQ(data->number, "97");
  EXPECT_STREQ(data->version, "1.0.0.1");
  EXPECT_EQ(data->category, ENGINE_CAT_WIPE);
  EXPECT_EQ(data->functions, &kWipe);
  for (auto entry : {reinterpret_cast<const void*>(data->Init), reinterpret_cast<const void*>(data->Finalize),
                     reinterpret_cast<const void*>(data->SetHWND), reinterpret_cast<const void*>(data->GetPropertyPage),
                     reinterpret_cast<const void*>(data->IsEnabled), reinterpret_cast<const void*>(data->LoadSaveSettings)})
    EXPECT_NE(entry, nullptr);
  EXPECT_EQ(data->module, nullptr);
  EXPECT_EQ(data->Log, nullptr);
  EXPECT_EQ(data->Malloc, nullptr);
  EXPECT_EQ(data->reserved2, 0);
  EXPECT_EQ(data->CallAbandoned, nullptr);
  EXPECT_EQ(data->reserved15, 0);

  // A value the host writes into the record is seen through the next export call, proving both
  // calls give the same record.
  data->module = data;
  EXPECT_EQ(Get_EngineData()->module, data);
  data->module = nullptr;
  data->SetHWND(reinterpret_cast<HWND>(0x42));
  EXPECT_EQ(engine_frame::EngineOwner(), reinterpret_cast<HWND>(0x42));
  EXPECT_STREQ(engine_frame::SettingsSection(), "Plugins\\FrameTest");
}

// With nothing stored, each key takes its default; saving then writes all five keys in definition
// order.
TEST_F(EngineFrameTest, MissingSettingsTakeTheirDefaultsAndAreAllWrittenBack) {
  WriteHostServices();
  data->LoadSaveSettings(0);
  EXPECT_EQ(block.enabled, 1);
  EXPECT_EQ(block.level, 7);
  EXPECT_EQ(block.algorithm, 0);
  EXPECT_EQ(block.connection, 0);
  EXPECT_STREQ(block.url, "http://d");
  EXPECT_STREQ(engine_frame::HeaderTitle(), "FrameTest Configuration");
  EXPECT_STREQ(engine_frame::PageTitle(), "FrameTest Parameters");
  // The page record's title follows PageTitle.
  EXPECT_STREQ(data->GetPropertyPage()->title, "FrameTest Parameters");

  data->LoadSaveSettings(1);
  EXPECT_EQ(writes, (std::vector<std::string>{"Plugins\\FrameTest\\enabled=1", "Plugins\\FrameTest\\level=7",
                                              "Plugins\\FrameTest\\algor=0", "Plugins\\FrameTest\\connectiontype=0",
                                              "Plugins\\FrameTest\\url=\"http://d\""}));
}

// "5" becomes 1 because a Bool is kept to 0 or 1; 7 lies outside 0..2, so algorithm falls back to
// its default 0; 42 stays because level has no range.
TEST_F(EngineFrameTest, StoredValuesAreReadWithTheirLocksAndNormalised) {
  WriteHostServices();
  store = {{"Plugins\\FrameTest\\enabled", {"5", 0}},
           {"Plugins\\FrameTest\\level", {"42", 1}},
           {"Plugins\\FrameTest\\algor", {"7", 0}},  // no such choice
           {"Plugins\\FrameTest\\connectiontype", {"1", 1}},
           {"Plugins\\FrameTest\\url", {"https://tsa.example.com/ts", 0}}};
  // A localised PROPPAGETITLE from a mode 0 request replaces the definition's pageTitle.
  texts = {{"FRAMETEST_ENGINE\\PROPPAGETITLE", "Parametri FrameTest"}};
  data->LoadSaveSettings(0);
  EXPECT_EQ(block.enabled, 1);
  EXPECT_EQ(block.level, 42);
  EXPECT_EQ(block.algorithm, 0);
  EXPECT_EQ(block.connection, 1);
  EXPECT_STREQ(block.url, "https://tsa.exa");  // cut to the field
  EXPECT_TRUE(engine_frame::SettingLocked("level"));
  EXPECT_TRUE(engine_frame::SettingLocked("connectiontype"));
  EXPECT_FALSE(engine_frame::SettingLocked("url"));
  EXPECT_STREQ(data->GetPropertyPage()->title, "Parametri FrameTest");
}

// The expected lines show that the line logged before the host services and the one after Finalize
// never reach the host log; IsEnabled stays 0 until Init because enabledBeforeInit is false.
TEST_F(EngineFrameTest, EnabledOnlyAfterInitAndTheLogGoesThroughTheHost) {
  ModuleLog(3, 0, "before the host");
  WriteHostServices();
  data->LoadSaveSettings(0);
  EXPECT_EQ(data->IsEnabled(), 0);  // settings known, but not started
  ModuleLog(3, 0, "from %s", "the settings");
  EXPECT_EQ(data->Init(), 0);
  EXPECT_EQ(data->IsEnabled(), 1);
  store["Plugins\\FrameTest\\enabled"].value = "0";
  data->LoadSaveSettings(0);
  EXPECT_EQ(data->IsEnabled(), 0);
  ModuleLog(1, 20101, "failure");
  data->Finalize();
  ModuleLog(3, 0, "after Finalize");
  EXPECT_EQ(lumadex::testsupport::HostLogLines(),
            (std::vector<std::string>{"3/0/from the settings", "1/20101/failure"}));
}

// connectiontype is stored as locked at 1, so both of its radio buttons must come up disabled.
TEST_F(EngineFrameTest, PageAsksBeforeLeavingAndStoresOnlyOnYes) {
  WriteHostServices();
  store = {{"Plugins\\FrameTest\\connectiontype", {"1", 1}}, {"Plugins\\FrameTest\\url", {"http://a", 0}}};
  data->LoadSaveSettings(0);
  EnginePropertyPage* record = data->GetPropertyPage();
  QWidget* page = nullptr;
  auto url = [&] {
    std::string text;
    OnGui([&] { text = platform::GetControlText(page, 1006); });
    return text;
  };
  auto typeUrl = [&](const char* text) {
    OnGui([&] { qobject_cast<QLineEdit*>(platform::FindControl(page, 1006))->setText(QString::fromUtf8(text)); });
  };
  // answer is set before the call, so the fake StringRes returns it as the user's reply to the
  // question.
  auto apply = [&](int reply) {
    answer = reply;
    int result = -1;
    OnGui([&] { result = record->Apply(page); });
    return result;
  };

  OnGui([&] { page = record->Create(nullptr); });
  ASSERT_NE(page, nullptr);
  OnGui([&] {
    EXPECT_TRUE(qobject_cast<QCheckBox*>(platform::FindControl(page, 1002))->isChecked());
    EXPECT_EQ(platform::GetControlText(page, 1004), "7");
    EXPECT_EQ(qobject_cast<QComboBox*>(platform::FindControl(page, 1005))->currentIndex(), 0);
    EXPECT_TRUE(qobject_cast<QRadioButton*>(platform::FindControl(page, 1009))->isChecked());
    EXPECT_FALSE(platform::FindControl(page, 1008)->isEnabled());  // a locked key's control
    EXPECT_FALSE(platform::FindControl(page, 1009)->isEnabled());
    EXPECT_TRUE(platform::FindControl(page, 1006)->isEnabled());
    EXPECT_EQ(url(), "http://a");
    EXPECT_FALSE(page->isWindowModified());
  });
  // Building the page made exactly one mode 1 request, passing the page's own window.
  EXPECT_EQ(requests, std::vector<std::string>{"1 FRAMETEST_ENGINE IDD_P12PAGE1_"});
  EXPECT_EQ(requestWindow, platform::HwndFromWidget(page));
  requests.clear();

  // Leaving an unchanged page asks nothing.
  EXPECT_EQ(apply(platform::IDYES), 1);
  EXPECT_TRUE(requests.empty());

  // The expected record of the question request: mode 2 with the default question text.
  const std::string question = "2 PROP_PAGES TEXT_1 Applicare le modifiche effettuate?|Configurazione modificata!";
  typeUrl("http://b");
  OnGui([&] { EXPECT_TRUE(page->isWindowModified()); });
  EXPECT_EQ(apply(platform::IDCANCEL), 0);  // stays on the page with its edits
  EXPECT_EQ(requests, std::vector<std::string>{question});
  EXPECT_EQ(requestWindow, platform::HwndFromWidget(page));
  EXPECT_EQ(url(), "http://b");
  EXPECT_STREQ(block.url, "http://a");

  // No refills the page from the block, and nothing is written.
  EXPECT_EQ(apply(platform::IDNO), 1);  // the edits are dropped
  EXPECT_EQ(url(), "http://a");
  EXPECT_STREQ(block.url, "http://a");
  EXPECT_TRUE(writes.empty());
  OnGui([&] { EXPECT_FALSE(page->isWindowModified()); });

  typeUrl("ftp://c");
  EXPECT_EQ(apply(platform::IDYES), 0);  // refused by the engine's check: nothing stored
  EXPECT_STREQ(block.url, "http://a");
  EXPECT_TRUE(writes.empty());

  typeUrl("http://c");
  OnGui([&] {
    qobject_cast<QComboBox*>(platform::FindControl(page, 1005))->setCurrentIndex(2);
    // The line edit's "12" is parsed by the edit path of ReadNumber.
    platform::SetControlText(page, 1004, "12");
  });
  EXPECT_EQ(apply(platform::IDYES), 1);
  EXPECT_STREQ(block.url, "http://c");
  EXPECT_EQ(block.algorithm, 2);
  EXPECT_EQ(block.level, 12);
  // connection stays 1 because the disabled radio buttons still show the locked value and are read
  // back.
  EXPECT_EQ(block.connection, 1);
  // Every key is stored, the locked one too (the database keeps its locked value).
  EXPECT_EQ(writes.size(), std::size(kSettings));
  EXPECT_EQ(store["Plugins\\FrameTest\\url"].value, "http://c");
  OnGui([&] {
    EXPECT_FALSE(page->isWindowModified());
    // Deleting the page deletes its PageState child too.
    delete page;
  });
}

// exec blocks the GUI thread in a modal loop, so the user's actions are played from timers that
// fire inside that loop.
TEST_F(EngineFrameTest, OwnSheetStoresOnOkAndDropsOnCancel) {
  WriteHostServices();
  data->LoadSaveSettings(0);
  ASSERT_EQ(block.enabled, 1);
  // Plays the user: unticks "enabled" and presses the given button once the sheet is up.
  // Each look that finds no sheet yet posts a copy of itself for the next one.
  struct Poll {
    QDialogButtonBox::StandardButton button;
    std::string* caption;
    void operator()() const {
      QWidget* sheet = QApplication::activeModalWidget();
      if (!sheet) {
        // Tries again every 5 ms until exec has shown the sheet.
        QTimer::singleShot(5, qApp, *this);
        return;
      }
      *caption = sheet->windowTitle().toStdString();
      // click emits clicked, which marks the page changed; OK then makes ApplyPage ask, and the
      // reply is the answer set earlier.
      qobject_cast<QCheckBox*>(platform::FindControl(sheet, 1002))->click();
      sheet->findChild<QDialogButtonBox*>()->button(button)->click();
    }
  };
  auto drive = [&](QDialogButtonBox::StandardButton button, std::string* caption) {
    // Captures by value, since the timer's copy must outlive this lambda.
    OnGui([=] { QTimer::singleShot(5, qApp, Poll{button, caption}); });
  };
  std::string caption;
  answer = platform::IDYES;
  drive(QDialogButtonBox::Cancel, &caption);
  // Cancel closes without asking, so the result is 0, the block keeps enabled 1 and nothing is
  // written.
  EXPECT_EQ(engine_frame::ShowEngineSheet(nullptr), 0);
  EXPECT_EQ(caption, "FrameTest Configuration");
  EXPECT_EQ(block.enabled, 1);
  EXPECT_TRUE(writes.empty());

  drive(QDialogButtonBox::Ok, &caption);
  // The given caption replaces HeaderTitle; OK with a Yes reply stores enabled as 0.
  EXPECT_EQ(engine_frame::ShowEngineSheet(nullptr, "Configurazione"), 1);
  EXPECT_EQ(caption, "Configurazione");
  EXPECT_EQ(block.enabled, 0);
  EXPECT_EQ(store["Plugins\\FrameTest\\enabled"].value, "0");
}

}  // namespace
