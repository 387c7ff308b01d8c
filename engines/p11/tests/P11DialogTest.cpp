// The engine's change dialog and configuration page, driven as a user would.
#include <QWidget>

#include <future>

#include "engines/p11/P11Codes.h"
#include "engines/p11/P11Common.h"
#include "engines/p11/P11Page.h"
#include "engines/p11/tests/P11TestSupport.h"
#include "testing/dialogdriver/DialogDriver.h"

namespace p11test {
namespace {

namespace dd = dialogdriver;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;

// Each test starts with the virtual card in reader 0 and a session opened on it with the right
// PIN. ChangeAsync calls ChangePwd with no PINs on another thread, so that call blocks on the
// dialog while the test thread drives it.
class P11ChangeDialogTest : public P11CardTest {
 protected:
  int session = -1;
  void SetUp() override {
    P11CardTest::SetUp();
    // A fatal failure in the base setup leaves no readers to insert a card into.
    if (HasFatalFailure()) return;
    readers->InsertCard(0);
    ASSERT_EQ(Open(PIN, nullptr, &session), 0);
  }
  std::future<int> ChangeAsync(int kind) {
    return std::async(std::launch::async, [this, kind] { return pse->ChangePwd(session, kind, nullptr, nullptr); });
  }
};

TEST_F(P11ChangeDialogTest, EachKindHasItsTextsAndCancellingCallsNoModule) {
  struct Case {
    int kind;
    const char* caption;
    const char* oldLabel;
    const char* newLabel;
  } cases[] = {
      {0, "Cambio Pin", "Pin:", "Nuovo Pin:"},
      {1, "Cambio Puk", "Puk:", "Nuovo Puk:"},
      {2, "Sblocco Pin", "Puk:", "Nuovo Pin:"},
  };
  // Counted before the loop, so that the checks after it show that cancelling each dialog never
  // reached the module: no PIN was set or initialised and no login was made.
  const unsigned long logins = module->CallCount("C_Login");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caption);
    auto changed = ChangeAsync(c.kind);
    dd::Dialog d = dd::WaitForDialog(c.caption);
    ASSERT_TRUE(d);
    EXPECT_EQ(dd::Text(d, 1005), c.oldLabel);
    EXPECT_EQ(dd::Text(d, 3001), c.newLabel);
    EXPECT_EQ(dd::Text(d, 3004), "Conferma:");
    ASSERT_TRUE(dd::Click(d, IDCANCEL));
    // A cancelled dialog makes ChangePwd return 1.
    EXPECT_EQ(changed.get(), 1);
  }
  EXPECT_EQ(module->CallCount("C_SetPIN"), 0u);
  EXPECT_EQ(module->CallCount("C_InitPIN"), 0u);
  EXPECT_EQ(module->CallCount("C_Login"), logins);
}

TEST_F(P11ChangeDialogTest, APinTypedInTheDialogIsChangedOnTheCard) {
  auto changed = ChangeAsync(0);
  dd::Dialog d = dd::WaitForDialog("Cambio Pin");
  ASSERT_TRUE(d);
  ASSERT_TRUE(dd::SetText(d, 1003, PIN));
  ASSERT_TRUE(dd::SetText(d, 1001, "13579"));
  // The confirmation differs from the new PIN, so OK keeps the dialog open with an error message
  // instead of changing anything.
  ASSERT_TRUE(dd::SetText(d, 1002, "1357"));
  ASSERT_TRUE(dd::Click(d, IDOK));
  // Runs an empty task on the GUI thread, so the click has been handled before the error text is
  // read.
  dd::OnGui([] {});
  EXPECT_EQ(dd::Text(d, 1004), "Errore di conferma Pin. Reinserisci.");
  ASSERT_TRUE(dd::SetText(d, 1003, PIN));
  ASSERT_TRUE(dd::SetText(d, 1001, "13579"));
  ASSERT_TRUE(dd::SetText(d, 1002, "13579"));
  ASSERT_TRUE(dd::Click(d, IDOK));
  EXPECT_EQ(changed.get(), 0);
  EXPECT_EQ(pse->CloseSession(session), 0);
  // After the change the old PIN is refused and the new one opens a session.
  EXPECT_EQ(Open(PIN, nullptr, &session), P11_WRONG_PIN);
  EXPECT_EQ(Open("13579", nullptr, &session), 0);
}

TEST_F(P11EngineTest, ThePageShowsTheSettings) {
  EnginePropertyPage* page = engine->GetPropertyPage();
  ASSERT_NE(page, nullptr);
  EXPECT_STREQ(page->title, "PKCS11 Plugin Parameters");
  dd::OnGui([&] {
    QWidget* widget = page->Create(nullptr);
    dd::Dialog shown(widget);
    // The defaults are option 1002 off, PIN confirmation on qualified signatures (1005) on, and a
    // login timeout of 300 seconds.
    EXPECT_FALSE(dd::IsChecked(shown, 1002));
    EXPECT_TRUE(dd::IsChecked(shown, 1005));
    EXPECT_EQ(dd::Text(shown, 1004), "300");
    EXPECT_EQ(dd::Text(shown, 3002), "Login Timeout (sec.)");
    EXPECT_EQ(dd::Text(shown, 1005), "Richiedi conferma pin su firma qualificata");
    // The widget was created without a parent, so it is deleted here.
    delete widget;
  });
}

TEST_F(P11EngineTest, ThePageAloneInItsOwnSheetStoresWhatOkConfirms) {
  // p11Settings is global: its value is kept so that each pass can toggle it and the end can put
  // it back.
  const int wasEnabled = p11Settings.enabled;
  for (bool ok : {false, true}) {
    SCOPED_TRACE(ok ? "OK" : "Cancel");
    // The sheet blocks until it is closed, so it runs on another thread while this one clicks.
    auto result = std::async(std::launch::async, [] { return ShowP11ConfigSheet(nullptr); });
    dd::Dialog sheet = dd::WaitForDialog("PKCS11 Plugin Configuration");
    ASSERT_TRUE(sheet);
    EXPECT_EQ(dd::Text(sheet, 1004), "300");
    ASSERT_TRUE(dd::SetChecked(sheet, 1002, !wasEnabled));
    ASSERT_TRUE(dd::ClickText(sheet, ok ? "OK" : "Cancel"));
    // OK on a changed page asks first whether to apply the changes.
    if (ok) {
        EXPECT_TRUE(dd::AnswerMessageBox(QMessageBox::Yes).found);
    }
    // OK returns 1 and stores the toggled option; Cancel returns 0 and leaves the option
    // unchanged.
    EXPECT_EQ(result.get(), ok ? 1 : 0);
    EXPECT_EQ(p11Settings.enabled != 0, ok ? !wasEnabled : wasEnabled != 0);
  }
  p11Settings.enabled = wasEnabled;
}

}  // namespace
}  // namespace p11test
