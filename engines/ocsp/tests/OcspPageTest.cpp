// The configuration page, driven as a user would.
#include <QAbstractButton>

#include <cstdio>
#include <future>

#include "engines/ocsp/OcspPage.h"
#include "engines/ocsp/OcspSettings.h"
#include "engines/ocsp/tests/OcspTestSupport.h"
#include "platform/MessageBox.h"
#include "testing/dialogdriver/DialogDriver.h"

namespace ocsptest {
namespace {

namespace dd = dialogdriver;

class OcspPageTest : public OcspEngineTest {
 protected:
  static inline int questionAnswer = platform::IDYES;
  dd::Dialog page;

  // Titles get their defaults; "Applicare le modifiche effettuate?" gets the test's answer.
  static const char* StringRes(int mode, const char*, const char*, const char* defaultText, void* bufOrWindow,
                               int sizeOrFlags) {
    if (mode == 2) return reinterpret_cast<const char*>(static_cast<intptr_t>(questionAnswer));
    if (mode == 0 && bufOrWindow && sizeOrFlags > 0)
      snprintf(static_cast<char*>(bufOrWindow), static_cast<size_t>(sizeOrFlags), "%s", defaultText ? defaultText : "");
    return static_cast<const char*>(bufOrWindow);
  }

  void SetUp() override {
    ASSERT_TRUE(dd::StartGui());
    OcspEngineTest::SetUp();
    engine->GetStringRes = StringRes;
    Set("host name", "http://ocsp.esempio.it/");
    Set("timeout", "30");
  }
  void TearDown() override {
    dd::CloseAllDialogs();
    Close();
    engine->GetStringRes = nullptr;
    OcspEngineTest::TearDown();
  }
  void Open() {
    Close();
    QWidget* created = nullptr;
    dd::OnGui([&] { created = engine->GetPropertyPage()->Create(nullptr); });
    page = created;
  }
  void Close() {
    if (page) dd::OnGui([&] { delete page.data(); });
  }
  int Apply(int answer) {
    questionAnswer = answer;
    int result = -1;
    dd::OnGui([&] { result = engine->GetPropertyPage()->Apply(page); });
    return result;
  }
  void Click(int id) {
    ASSERT_TRUE(dd::Click(page, id));
    dd::OnGui([] {});
  }
  int CheckedPolicyButton() {
    for (int id : {IDC_OCSP_POLICY_CERTIFICATE, IDC_OCSP_POLICY_SETTING, IDC_OCSP_POLICY_BOTH})
      if (dd::IsChecked(page, id)) return id;
    return 0;
  }
  static std::string Stored(const char* key) {
    auto found = Config().find(std::string("Plugins\\OcspPlugin\\") + key);
    return found == Config().end() ? "<none>" : found->second;
  }
};

TEST_F(OcspPageTest, PolicyShowsItsButtonAndEnablesTheAddressEdits) {
  struct Case {
    int policy;
    int button;
    bool editsEnabled;
  };
  for (const Case& c : {Case{0, IDC_OCSP_POLICY_CERTIFICATE, false}, Case{1, IDC_OCSP_POLICY_SETTING, true},
                        Case{2, IDC_OCSP_POLICY_BOTH, true}, Case{5, 0, true}}) {
    SCOPED_TRACE(c.policy);
    Set("policy flag", Number(c.policy));
    Open();
    EXPECT_EQ(CheckedPolicyButton(), c.button);
    EXPECT_EQ(dd::IsEnabled(page, IDC_OCSP_HOSTS), c.editsEnabled);
    EXPECT_EQ(dd::IsEnabled(page, IDC_OCSP_TIMEOUT), c.editsEnabled);
    EXPECT_EQ(dd::Text(page, IDC_OCSP_HOSTS), "http://ocsp.esempio.it/");
    EXPECT_EQ(dd::Text(page, IDC_OCSP_TIMEOUT), "30");
  }
  EXPECT_EQ(dd::Text(page, IDC_OCSP_HOSTS_LABEL), "Indirizzo Ocsp Host:");
  EXPECT_EQ(dd::Text(page, IDC_OCSP_TIMEOUT_LABEL), "Timeout connessione");
  EXPECT_EQ(dd::Text(page, IDC_OCSP_SECONDS_LABEL), "sec");
  EXPECT_NE(dd::Text(page, IDC_OCSP_HOSTS_EXAMPLE).find(";https://"), std::string::npos);

  // A policy without a button shows none again when the user's choice is dropped.
  Click(IDC_OCSP_POLICY_SETTING);
  EXPECT_EQ(Apply(platform::IDNO), 1);
  EXPECT_EQ(CheckedPolicyButton(), 0);
  EXPECT_EQ(ocspSettings.policyFlag, 5);
}

TEST_F(OcspPageTest, PolicyButtonsSwitchTheAddressEditsButNotLockedOnes) {
  Set("policy flag", Number(1));
  Set("timeout", "#30");
  Open();
  EXPECT_TRUE(dd::IsEnabled(page, IDC_OCSP_HOSTS));
  EXPECT_FALSE(dd::IsEnabled(page, IDC_OCSP_TIMEOUT));
  Click(IDC_OCSP_POLICY_CERTIFICATE);
  EXPECT_FALSE(dd::IsEnabled(page, IDC_OCSP_HOSTS));
  EXPECT_FALSE(dd::IsEnabled(page, IDC_OCSP_TIMEOUT));
  Click(IDC_OCSP_POLICY_BOTH);
  EXPECT_TRUE(dd::IsEnabled(page, IDC_OCSP_HOSTS));
  EXPECT_FALSE(dd::IsEnabled(page, IDC_OCSP_TIMEOUT));
}

TEST_F(OcspPageTest, AppliedPageStoresWhatItShows) {
  Set("policy flag", Number(0));
  Open();
  Click(IDC_OCSP_ENABLED);
  Click(IDC_OCSP_POLICY_SETTING);
  ASSERT_TRUE(dd::SetText(page, IDC_OCSP_HOSTS, "http://a.it/;HTTPS://b.it:8443/   "));
  ASSERT_TRUE(dd::SetText(page, IDC_OCSP_TIMEOUT, ""));
  EXPECT_EQ(Apply(platform::IDYES), 1);
  EXPECT_EQ(Stored("enabled"), "1");
  EXPECT_EQ(Stored("policy flag"), "1");
  EXPECT_EQ(Stored("host name"), "http://a.it/;HTTPS://b.it:8443/");
  EXPECT_EQ(Stored("timeout"), "5");

  // Addresses from the certificate alone: the list is not kept.
  Click(IDC_OCSP_POLICY_CERTIFICATE);
  ASSERT_TRUE(dd::SetText(page, IDC_OCSP_TIMEOUT, "0"));
  EXPECT_EQ(Apply(platform::IDYES), 1);
  EXPECT_EQ(Stored("policy flag"), "0");
  EXPECT_EQ(Stored("host name"), "");
  EXPECT_EQ(Stored("timeout"), "300");
  EXPECT_EQ(ocspSettings.timeout, 300);
}

TEST_F(OcspPageTest, HostEntriesWithoutAnHttpAddressAreRefused) {
  Set("enabled", "1");
  Set("policy flag", Number(1));
  Open();
  ASSERT_TRUE(dd::SetText(page, IDC_OCSP_HOSTS, "http://a.it/;ocsp.b.it"));
  std::future<int> applied = std::async(std::launch::async, [this] { return Apply(platform::IDYES); });
  dd::MessageBoxSeen box = dd::AnswerMessageBox(QMessageBox::Ok);
  EXPECT_TRUE(box.found);
  EXPECT_EQ(box.text, OCSP_HOSTS_REFUSED_TEXT);
  EXPECT_EQ(box.caption, OCSP_HOSTS_REFUSED_CAPTION);
  EXPECT_EQ(applied.get(), 0) << "the page stays";
  EXPECT_EQ(Stored("host name"), "http://ocsp.esempio.it/");
  EXPECT_STREQ(ocspSettings.hostName, "http://ocsp.esempio.it/");

  // A disabled engine keeps whatever is written.
  ASSERT_TRUE(dd::SetChecked(page, IDC_OCSP_ENABLED, false));
  EXPECT_EQ(Apply(platform::IDYES), 1);
  EXPECT_EQ(Stored("host name"), "http://a.it/;ocsp.b.it");

  for (const char* accepted : {"https://a.it", "HTTP://a.it;HTTPS://b.it", ";;http://a.it;", "", "ocsp:http://a.it"})
    EXPECT_TRUE(HostEntriesAreUrls(accepted)) << accepted;
  for (const char* refused : {"Http://a.it", "http://a.it; ", "ftp://a.it", "http:/a.it"})
    EXPECT_FALSE(HostEntriesAreUrls(refused)) << refused;
}

TEST_F(OcspPageTest, SettingsLoadWithTheirDefaultsAndRanges) {
  Config().clear();
  engine->LoadSaveSettings(0);
  engine->LoadSaveSettings(1);
  EXPECT_EQ(Stored("enabled"), "0");
  EXPECT_EQ(Stored("host name"), "");
  EXPECT_EQ(Stored("policy flag"), "0");
  EXPECT_EQ(Stored("timeout"), "300");
  EXPECT_EQ(Stored("trusted responders"), "");
  EXPECT_EQ(engine->IsEnabled(), 0);

  Set("enabled", "7");
  Set("host name", "http://a.it/   ");
  Set("policy flag", "9");
  Set("timeout", "0");
  EXPECT_EQ(engine->IsEnabled(), 1);
  EXPECT_STREQ(ocspSettings.hostName, "http://a.it/");
  EXPECT_EQ(ocspSettings.policyFlag, 9);
  EXPECT_EQ(ocspSettings.timeout, 300);
  Set("timeout", "86401");
  EXPECT_EQ(ocspSettings.timeout, 300);

  // The engine's own sheet carries its heading.
  std::future<int> shown = std::async(std::launch::async, [] { return ShowOcspConfigSheet(nullptr); });
  dd::Dialog sheet = dd::WaitForDialog("OCSP_Plugin Configuration");
  ASSERT_TRUE(sheet);
  dd::OnGui([&] { qobject_cast<QDialog*>(sheet.data())->reject(); });
  EXPECT_EQ(shown.get(), 0);
}

}  // namespace
}  // namespace ocsptest
