// The card road: a private pcscd with vpcd's virtual readers, vicc as the card, and the
// forwarding module as the card's PKCS#11 module, found through the card's ATR in
// Pkcs11Eng.ini. Insertion and removal events, the module choice, the slot search by the reader's
// name, a PIN that locks, and a card that goes while a signature is under way.
#include <gmock/gmock.h>

#include <QFileDialog>
#include <QLineEdit>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include "engines/common/TokenFailure.h"
#include "engines/p11/P11Codes.h"
#include "engines/p11/P11Slots.h"
#include "engines/p11/tests/P11TestSupport.h"
#include "testing/dialogdriver/DialogDriver.h"

namespace p11test {
namespace {

namespace dd = dialogdriver;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::SizeIs;

constexpr int IDOK = 1;
constexpr const char* DATA = "Firmato con la carta nel lettore\n";
constexpr const char* NO_MODULE_TEXT = "Nessuna libreria pkcs11 valida trovata.\nVuoi selezionarne una manualmente?";

const std::string ATR = VirtualReaders::CARD_ATR;

// The record's state and module slot, as the engine keeps them.
std::pair<int, unsigned long> SlotState(int index) {
  SlotLock lock = LockSlots();
  return {SlotAt(index).state, static_cast<unsigned long>(SlotAt(index).moduleSlotId)};
}

TEST_F(P11CardTest, ACardInTheReaderIsServedByTheModuleOfItsAtr) {
  readers->InsertCard(0);
  int session = -1;
  ASSERT_EQ(Open(PIN, nullptr, &session), 0);
  // The card was there before the session: its event came first.
  std::vector<Event> events = Events::All();
  ASSERT_THAT(events, SizeIs(1));
  EXPECT_EQ(events[0].event, 1);
  EXPECT_EQ(events[0].engine, "P11_ENGINE");
  EXPECT_EQ(events[0].slot, 0);
  EXPECT_EQ(CertSubjects(session).size(), 3u);

  X509* cert = CertOf(session, "signer");
  ASSERT_NE(cert, nullptr);
  std::string der;
  WithoutDialog([&] {
    der = SignWith(pse, cert, DATA);
    return 0;
  });
  EXPECT_TRUE(OpensslVerifies(der, DATA, dir.path));
  EXPECT_TRUE(LogContains("p11forward.so per Virtual PCD 00 00"));
}

TEST_F(P11CardTest, TheModuleSlotIsFoundByTheReaderName) {
  readers->InsertCard(0);
  // Where the module puts the reader's slot: at the record number plus one, at the record
  // number, or elsewhere in its list.
  for (unsigned long slot : {1UL, 0UL, 7UL}) {
    SCOPED_TRACE(slot);
    ForwardingModuleHooks::Configure(VirtualReaders::ReaderName(0), "card", slot);
    int session = -1;
    ASSERT_EQ(Open(PIN, "0", &session), 0);
    EXPECT_EQ(SlotState(0), std::make_pair(static_cast<int>(SLOT_READY), slot));
    Restart();
  }
  // A module whose slot serves another reader is not taken for this one.
  ForwardingModuleHooks::Configure(VirtualReaders::ReaderName(1), "card", 1);
  int session = -1;
  auto opened = OpenAsync(PIN, "0", &session);
  dd::Dialog notice = dd::WaitForDialog("P11NoticeDialog");
  ASSERT_TRUE(notice);
  ASSERT_TRUE(dd::Click(notice, 2));
  EXPECT_EQ(opened.get(), P11_NO_TOKEN);
}

TEST_F(P11CardTest, RemovingTheCardReleasesTheSlotBeforeTheEvent) {
  readers->InsertCard(0);
  int session = -1;
  ASSERT_EQ(Open(PIN, nullptr, &session), 0);
  const unsigned long closedBefore = module->CallCount("C_CloseSession");
  struct Seen {
    int state = -1;
    CK_SESSION_HANDLE session = 1;
    int certs = -1;
    unsigned long closed = 0;
  };
  std::promise<Seen> atRemoval;
  Events::OnEvent([&](const Event& e) {
    if (e.event != 2) return;
    SlotLock lock = LockSlots();
    atRemoval.set_value({SlotAt(0).state, SlotAt(0).session, sk_X509_num(SlotAt(0).certs),
                         module->CallCount("C_CloseSession")});
  });
  readers->RemoveCard(0);
  ASSERT_TRUE(Events::WaitFor(2));
  Seen seen = atRemoval.get_future().get();
  EXPECT_EQ(seen.state, SLOT_BOUND);
  EXPECT_EQ(seen.session, 0u);
  EXPECT_LE(seen.certs, 0);
  EXPECT_GT(seen.closed, closedBefore);
  std::vector<Event> events = Events::All();
  EXPECT_FALSE(events.back().hasEngine);
  EXPECT_EQ(events.back().slot, 0);
  // The card's certificates are no longer offered.
  EXPECT_TRUE(CertSubjects(session).empty());

  Events::OnEvent(nullptr);
  readers->InsertCard(0);
  ASSERT_TRUE(Events::WaitFor(1, 2));
  EXPECT_EQ(Events::All().back().engine, "P11_ENGINE");
  EXPECT_EQ(Events::All().back().slot, 0);
  EXPECT_EQ(pse->CloseSession(session), 0);
  ASSERT_EQ(Open(PIN, nullptr, &session), 0);
  EXPECT_EQ(CertSubjects(session).size(), 3u);
}

TEST_F(P11CardTest, AnEmptyReaderHasNoToken) {
  int session = -1;
  EXPECT_EQ(Open(PIN, "0", &session), P11_NO_TOKEN);
  EXPECT_EQ(Open(PIN, nullptr, &session), P11_NO_TOKEN);
  EXPECT_EQ(Open(PIN, "30", &session), P11_NO_TOKEN);
  EXPECT_TRUE(Events::All().empty());
}

TEST_F(P11CardTest, AnUnknownCardAsksForTheModuleAndTheChoiceIsRemembered) {
  WriteIni(ATR + "=nolib\n");
  readers->InsertCard(0);
  int session = -1;
  auto opened = OpenAsync(PIN, nullptr, &session);
  dd::Dialog notice = dd::WaitForDialog("P11NoticeDialog");
  ASSERT_TRUE(notice);
  EXPECT_EQ(dd::Title(notice), "SmartCard check");
  EXPECT_EQ(dd::Text(notice, 1002), NO_MODULE_TEXT);
  EXPECT_EQ(dd::Text(notice, 1), "Seleziona");
  ASSERT_TRUE(dd::Click(notice, 1));
  dd::Dialog chooser = dd::WaitForDialog("P11ModuleDialog");
  ASSERT_TRUE(chooser);
  dd::OnGui([&] {
    auto* dialog = qobject_cast<QFileDialog*>(chooser.data());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle().toStdString(), "Seleziona la dll da utilizzare con la smartcard inserita");
    EXPECT_EQ(dialog->nameFilters(), QStringList{QStringLiteral("Dll pkcs11 (*.so)")});
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    name->setText(QString::fromUtf8(P11_FORWARDING_MODULE));
    static_cast<QDialog*>(dialog)->accept();
  });
  ASSERT_EQ(opened.get(), 0);
  EXPECT_NE(IniText().find(ATR + "=" + ModuleName(P11_FORWARDING_MODULE)), std::string::npos) << IniText();
  EXPECT_EQ(pse->CloseSession(session), 0);
  Restart();
  EXPECT_EQ(Open(PIN, nullptr, &session), 0);
}

TEST_F(P11CardTest, ModulesThatCannotServeEndWithTheEngineCode) {
  readers->InsertCard(0);
  const std::string notAModule = dir / "libguasta.so";
  std::ofstream(notAModule) << "non e' una libreria";
  // A module that did not load says so; one that loaded but could not serve, or none, says that
  // there is no token.
  struct Case {
    std::string list;
    const char* failing;
    const char* logged;
    int code;
  } cases[] = {
      {ModuleName(notAModule), "", "non caricato", P11_SESSION_FAILED},
      {ModuleName(P11_MODULE_WITHOUT_LIST), "", "C_GetFunctionList mancante", P11_SESSION_FAILED},
      {ModuleName(P11_FORWARDING_MODULE), "C_GetFunctionList", "C_GetFunctionList fallita", P11_SESSION_FAILED},
      {ModuleName(P11_FORWARDING_MODULE), "C_Initialize", "non utilizzabile", P11_NO_TOKEN},
      {"/nessuna/cartella/libmancante", "", "", P11_NO_TOKEN},
      // An HSM module that did not load is its own key's: a reader's session does not take it up.
      {"/nessuna/cartella/libmancante\nHSM0=" + ModuleName(notAModule), "", "", P11_NO_TOKEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list + " " + c.failing);
    setenv("P11FWD_FAIL", c.failing, 1);
    WriteIni(ATR + "=" + c.list + "\n");
    int session = -1;
    auto opened = OpenAsync(PIN, nullptr, &session);
    // With no module left the user is asked; cancelling ends the session's start.
    dd::Dialog notice = dd::WaitForDialog("P11NoticeDialog");
    ASSERT_TRUE(notice);
    ASSERT_TRUE(dd::Click(notice, 2));
    EXPECT_EQ(opened.get(), c.code);
    if (*c.logged) {
      EXPECT_TRUE(LogContains(c.logged));
    }
    Restart();
  }
  // A module that fails is followed by the next one of the list.
  unsetenv("P11FWD_FAIL");
  WriteIni(ATR + "=" + ModuleName(notAModule) + "," + ModuleName(P11_FORWARDING_MODULE) + "\n");
  int session = -1;
  EXPECT_EQ(Open(PIN, nullptr, &session), 0);
}

TEST_F(P11CardTest, ALockedPinIsUnblockedWithThePuk) {
  readers->InsertCard(0);
  int session = -1;
  EXPECT_EQ(Open("0000", nullptr, &session), P11_WRONG_PIN);
  EXPECT_EQ(Open("0001", nullptr, &session), P11_WRONG_PIN);
  // The card's third wrong PIN locks it: no longer a wrong PIN but a locked one, right or not.
  EXPECT_EQ(Open("0002", nullptr, &session), P11_PIN_LOCKED);
  EXPECT_EQ(Open(PIN, nullptr, &session), P11_PIN_LOCKED);
  EXPECT_EQ(WithoutDialog([&] { return pse->ChangePwd(session, 2, "1111", "2468"); }), 1);
  EXPECT_EQ(WithoutDialog([&] { return pse->ChangePwd(session, 2, PUK, "2468"); }), 0);
  int unlocked = -1;
  EXPECT_EQ(Open("2468", nullptr, &unlocked), 0);
  EXPECT_EQ(CertSubjects(unlocked).size(), 3u);
}

TEST_F(P11CardTest, RemovingTheCardDuringASignatureEndsItWithoutDeadlock) {
  int session = -1;
  X509* cert = InsertAndOpen("signer", &session);
  ASSERT_NE(cert, nullptr);
  // As the signing service does, the removal logs out from the event's own thread.
  std::promise<int> closed;
  Events::OnEvent([&](const Event& e) {
    if (e.event == 2) closed.set_value(pse->CloseSession(session));
  });
  module->HoldSign(true);
  int code = 0;
  auto signature = std::async(std::launch::async, [&] {
    std::string der = SignWith(pse, cert, DATA);
    code = TakeTokenFailure();
    return der;
  });
  ASSERT_TRUE(module->WaitSignHeld(20s));
  readers->RemoveCard(0);
  module->HoldSign(false);
  ASSERT_EQ(signature.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(signature.get().empty());
  EXPECT_EQ(code, P11_NO_TOKEN) << "the signature says that the card went";
  auto closing = closed.get_future();
  ASSERT_EQ(closing.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(closing.get(), 0);
  EXPECT_TRUE(LogContains("C_Sign fallita"));
}

// A signature that has to log in first and cannot says why, for the caller to tell: the PIN a
// failed renewal dropped could not be asked for, or the card locked it.
TEST_F(P11CardTest, ASignatureThatCannotLogInSaysWhy) {
  int session = -1;
  X509* cert = InsertAndOpen("signer", &session);
  ASSERT_NE(cert, nullptr);
  const struct {
    const char* what;
    int wrongRenewals;
    bool display;
    int code;
  } cases[] = {
      {"no display to ask the PIN on", 1, false, P11_NO_DISPLAY},
      {"the PIN locked", 3, true, P11_PIN_LOCKED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < c.wrongRenewals; ++i) WithoutDialog([&] { return pse->Login(session, 0, "0000"); });
    if (!c.display) unsetenv("LUMADEX_DIALOGS_ANSWERED");
    EXPECT_EQ(WithoutDialog([&] { return SignWith(pse, cert, DATA).empty() ? TakeTokenFailure() : -1; }), c.code);
    setenv("LUMADEX_DIALOGS_ANSWERED", "1", 1);
  }
}

// The card logs in again after each qualified signature. When the card, busy with other
// processes, refuses that login, the signature made stands; the next signature logs in first.
// The login that stood went with the refused one, so the session no longer stands: the library's
// next login opens it anew and answers what the card answers, a locked PIN too.
TEST_F(P11CardTest, ALoginRefusedAfterAQualifiedSignatureKeepsTheSignature) {
  int session = -1;
  X509* cert = InsertAndOpen("qualified", &session);
  ASSERT_NE(cert, nullptr);
  module->Fail("C_Login");
  const unsigned long logins = module->CallCount("C_Login");
  EXPECT_TRUE(OpensslVerifies(SignWithoutDialog(pse, cert, DATA), DATA, dir.path));
  EXPECT_EQ(module->CallCount("C_Login"), logins + 1);
  EXPECT_TRUE(LogContains("Nuovo login dopo la firma qualificata fallito (0x5)"));
  EXPECT_EQ(pse->SessionStands(session), P11_SESSION_LOST);
  module->Fail("");
  EXPECT_TRUE(OpensslVerifies(SignWithoutDialog(pse, cert, DATA), DATA, dir.path));
  EXPECT_EQ(module->CallCount("C_Login"), logins + 3) << "a login before the signature, and one after it";
  EXPECT_EQ(pse->SessionStands(session), 0);

  // The PIN locked meanwhile, by wrong PINs typed into another program.
  module->LockPin();
  EXPECT_TRUE(OpensslVerifies(SignWithoutDialog(pse, cert, DATA), DATA, dir.path));
  EXPECT_TRUE(LogContains("Nuovo login dopo la firma qualificata fallito (0xA4)"));
  EXPECT_EQ(pse->SessionStands(session), P11_SESSION_LOST);
  EXPECT_EQ(pse->CloseSession(session), 0);
  EXPECT_EQ(Open(PIN, nullptr, &session), P11_PIN_LOCKED);
}

TEST_F(P11CardTest, SeveralTokensAreOfferedReadersFirst) {
  hsm->InitToken("hsm", "5678");
  hsm->ImportIdentity("hsm", "5678", Pki(), "signer", "01");
  WriteIni(ATR + "=" + ModuleName(P11_FORWARDING_MODULE) + "\nHSM0=" + ModuleName(SoftHsmTokens::MODULE) + "\n");
  readers->InsertCard(0);
  readers->InsertCard(1);
  int session = -1;
  auto opened = OpenAsync("5678", nullptr, &session);
  dd::Dialog list = dd::WaitForDialog("Seleziona lo Smart Card Slot");
  ASSERT_TRUE(list);
  EXPECT_EQ(dd::Text(list, 1006), "Seleziona il lettore di smartcard");
  std::vector<std::string> names = dd::ListItems(list, 1009);
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names[0], VirtualReaders::ReaderName(0));
  EXPECT_EQ(names[1], VirtualReaders::ReaderName(1));
  EXPECT_THAT(names, Contains("HSM0 [Slot:hsm]"));
  EXPECT_THAT(names, Contains("HSM0 [Slot:card]"));
  EXPECT_EQ(dd::ListSelection(list, 1009), 0);
  int hsmRow = static_cast<int>(std::find(names.begin(), names.end(), "HSM0 [Slot:hsm]") - names.begin());
  ASSERT_TRUE(dd::SelectListRow(list, 1009, hsmRow));
  dd::OnGui([] {});
  ASSERT_TRUE(dd::Click(list, IDOK));
  ASSERT_EQ(opened.get(), 0);
  EXPECT_THAT(CertSubjects(session), ElementsAre(PkiSubject("signer")));
}

}  // namespace
}  // namespace p11test
