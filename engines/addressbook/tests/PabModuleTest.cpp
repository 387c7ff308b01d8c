// VtrPABPlugin as the library loads it: its descriptor and settings in the library's database,
// the recipient lists decoded by the host, and envelopes that the staged library makes for the
// contacts chosen in the book or named in the options, opened with each recipient's key.
#include <gtest/gtest.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "VtrSecurityWrapper.h"
#include "engines/addressbook/tests/PabTestPeople.h"
#include "library/core/ConfigDb.h"
#include "library/core/DataFiles.h"
#include "library/core/EngineHost.h"
#include "library/signature/OutputWriter.h"
#include "testing/InProcessLibrary.h"
#include "testing/ProcessEnvironment.h"
#include "testing/StagedLibrary.h"
#include "testing/TempDir.h"
#include "testing/dialogdriver/DialogDriver.h"

namespace pabtest {
namespace {

namespace dd = dialogdriver;
using Items = std::vector<std::string>;

// The engine's settings section, as both ConfigDbRead and the start lines name it; BOOK is the
// title the book dialog is found by.
constexpr const char* SECTION = "Plugins\\PABBasePlugin";
constexpr const char* BOOK = "Address Book";
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
// Each envelope carries this; OpenAs must return it exactly for a recipient and an empty string
// for anyone else.
const std::string CONTENT = "Offerta riservata n. 42/2026: importo 18.400,00 EUR";

// DER bytes of each certificate in stack order, so comparing with Items checks order as well as
// membership; each buffer i2d_X509 allocates is freed once copied.
std::vector<std::string> Ders(STACK_OF(X509) * certs) {
  std::vector<std::string> ders;
  for (int i = 0; i < sk_X509_num(certs); ++i) {
    unsigned char* der = nullptr;
    int length = i2d_X509(sk_X509_value(certs, i), &der);
    ders.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
  }
  return ders;
}

// Drives the book dialog while the call that opened it blocks on another thread: each row is
// selected in list 1000 and control 1025 clicked, in the order given, and OK is clicked only once
// list 1001 holds one item per row. A failed ASSERT returns from this helper only, not from the
// test.
void ChooseRows(const std::vector<int>& rows) {
  dd::Dialog d = dd::WaitForDialog(BOOK);
  ASSERT_TRUE(d);
  for (int row : rows) {
    ASSERT_TRUE(dd::SelectListRow(d, 1000, row));
    ASSERT_TRUE(dd::Click(d, 1025));
  }
  ASSERT_TRUE(dd::WaitUntil([&] { return dd::ListItems(d, 1001).size() == rows.size(); }));
  ASSERT_TRUE(dd::Click(d, IDOK));
}

// ---- In this process, through the library's host ----

class PabHostTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Built from dir.path, so dir must stay declared before it.
  lumadex::testsupport::EngineHostFolder host{dir.path};

  void SetUp() override {
    ASSERT_TRUE(dd::StartGui());
    std::filesystem::create_directories(dir / "plugins/cache");
    host.AddPlugin(PAB_PLUGIN, "VtrPABPlugin.so");
  }
  void TearDown() override { dd::CloseAllDialogs(); }

  // Puts the settings lines into the database first, then loads every engine from the host folder.
  void Start(const std::string& lines) {
    ASSERT_EQ(host.LoadSettings(lines), 0);
    ASSERT_EQ(LoadAllEngines(dir.path.c_str(), nullptr), 1);
  }
  // A key ConfigDbRead cannot read comes back as "<missing>", so an absent key fails its
  // comparison visibly.
  static std::string Setting(const char* key) {
    char buf[1024];
    return ConfigDbRead(SECTION, key, buf, sizeof buf, nullptr, nullptr) == 0 ? buf : "<missing>";
  }
};

TEST_F(PabHostTest, TheHostLoadsTheEngineWithItsDescriptorAndSettings) {
  Start("Plugins\\PABBasePlugin\\Server=ldap.prova.it\r\n");
  EngineData* engine = FindEngine("AB_ENGINE", -1, 0);
  ASSERT_NE(engine, nullptr);
  EXPECT_STREQ(engine->description, "plugin base rubrica");
  EXPECT_STREQ(engine->number, "10");
  EXPECT_STREQ(engine->version, "1.0.0.1");
  EXPECT_EQ(engine->category, ENGINE_CAT_ADDRESSBOOK);
  EXPECT_STREQ(engine->GetPropertyPage()->title, "PAB Parameters");
  EXPECT_EQ(static_cast<const AddressBookFunctions*>(engine->functions)->GetStatus(), 1);
  // Every key is written back, with its default where the database had none.
  EXPECT_EQ(Setting("enabled"), "0");
  EXPECT_EQ(Setting("UseDefaultAddrBook"), "0");
  EXPECT_EQ(Setting("Server"), "ldap.prova.it");
  EXPECT_EQ(Setting("SearchBase"), "c=IT");
  EXPECT_EQ(Setting("Filter"), "cn=*");
  // Not enabled: the library has no address book.
  EXPECT_EQ(IsEngineCategoryEnabled(ENGINE_CAT_ADDRESSBOOK), 0);
  // With the category off, the search returns 1 and the stack stays empty.
  STACK_OF(X509)* found = sk_X509_new_null();
  EXPECT_EQ(EngineAbFindRecipients(nullptr, 0, 0, "Mario Rossi", found), 1);
  EXPECT_EQ(sk_X509_num(found), 0);
  sk_X509_pop_free(found, X509_free);
}

TEST_F(PabHostTest, TheHostDecodesTheNamedAndTheChosenRecipients) {
  // The installation's book is the user's first copy.
  const std::string seed = CardOf("mario") + CardOf("anna") + CardOf("luca");
  WriteFile(dir / "plugins/cache/USERPAB.vcf", seed);
  Start("Plugins\\PABBasePlugin\\enabled=1\r\n");

  STACK_OF(X509)* found = sk_X509_new_null();
  // A name may be an email or a display name; the stack follows the order of the names, Anna
  // before Mario, though the book lists Mario first.
  EXPECT_EQ(EngineAbFindRecipients(nullptr, 0, 0, "anna.bianchi@prova.it;Mario Rossi", found), 0);
  EXPECT_EQ(Ders(found), (Items{Someone("anna").der, Someone("mario").der}));
  sk_X509_pop_free(found, X509_free);
  // The search leaves the book at DataFilePath byte for byte as seeded.
  EXPECT_EQ(ReadFile(DataFilePath(0, "USERPAB.vcf")), seed);

  STACK_OF(X509)* chosen = sk_X509_new_null();
  // The selection blocks until the dialog closes, so it runs on its own thread while ChooseRows
  // works the dialog from this one; result.get() then waits for it.
  auto result =
      std::async(std::launch::async, [&] { return EngineAbSelectRecipients(nullptr, 0, 0, nullptr, chosen); });
  // Anna is chosen before Mario, yet the stack comes back Mario, Anna: the book's order, not the
  // order of choosing.
  ChooseRows({1, 0});
  EXPECT_EQ(result.get(), 0);
  EXPECT_EQ(Ders(chosen), (Items{Someone("mario").der, Someone("anna").der}));
  sk_X509_pop_free(chosen, X509_free);
}

// ---- The staged library, as a caller loads it ----

class PabLibraryTest : public lumadex::testsupport::StagedLibraryTest {
 protected:
  void SetUp() override {
    lumadex::testsupport::UseOwnUserFolders(dir.path);
    ASSERT_TRUE(dd::StartGui());
    library.AddPlugin(PAB_PLUGIN, "VtrPABPlugin.so");
    library.UnloadWhenDone();
    // The start configuration enables the engine and sends every log level to logFile; it and the
    // book below must be written before InitSecurityWrapperEX is given the configuration's path.
    WriteFile(dir / "start.cfg", "Plugins\\PABBasePlugin\\enabled=1\r\nBaseConfig\\LogFile=" + logFile +
                                     "\r\nBaseConfig\\LogLevel=4\r\n");
    // The user's own book, where the engine looks for it.
    const std::string book = DataFilePath(0, "USERPAB.vcf");
    WriteFile(book, CardOf("mario") + CardOf("anna") + CardOf("luca"));
    ASSERT_EQ(Fn<decltype(&InitSecurityWrapperEX)>("InitSecurityWrapperEX")(nullptr, (dir / "start.cfg").c_str()), 1);
  }
  void TearDown() override { dd::CloseAllDialogs(); }

  // The library's log, at its every level.
  const std::string logFile = dir / "lumadex.log";

  struct Made {
    int result = -1;
    std::string envelope;
    std::string report;
  };
  // An envelope of CONTENT through the export; options null lets the user choose.
  Made Encrypt(const char* options) {
    Made made;
    char* out = nullptr;
    char* report = nullptr;
    int length = 0;
    made.result = Fn<decltype(&Pkcs7CreateBuffer)>("Pkcs7CreateBuffer")(
        CONTENT.data(), static_cast<int>(CONTENT.size()), &out, &length, 1, options, options ? -1 : 0, 0, 0, 0, 0,
        OUTPUT_FORMAT_DER, &report, 1);
    // length is read only when the library gave a buffer.
    if (out) made.envelope.assign(out, static_cast<size_t>(length));
    if (report) made.report = report;
    Fn<decltype(&SafeDeleteCharArray)>("SafeDeleteCharArray")(out);
    Fn<decltype(&SafeDeleteCharArray)>("SafeDeleteCharArray")(report);
    return made;
  }

  // The envelope opened with that person's key; empty when it does not open.
  static std::string OpenAs(const std::string& envelope, const Person& person) {
    // Any failure to parse or decrypt gives an empty string, which is how a recipient left out of
    // the envelope shows; the frees run in every case, each OpenSSL free accepting null.
    const auto* p = reinterpret_cast<const unsigned char*>(envelope.data());
    PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(envelope.size()));
    const auto* c = reinterpret_cast<const unsigned char*>(person.der.data());
    X509* cert = d2i_X509(nullptr, &c, static_cast<long>(person.der.size()));
    BIO* out = BIO_new(BIO_s_mem());
    std::string content;
    if (p7 && cert && out && PKCS7_decrypt(p7, person.key.get(), cert, out, 0) == 1) {
      char* data = nullptr;
      // data points into the BIO's own memory, so it is copied before BIO_free.
      long size = BIO_get_mem_data(out, &data);
      content.assign(data, static_cast<size_t>(size));
    }
    BIO_free(out);
    X509_free(cert);
    PKCS7_free(p7);
    return content;
  }

  // Luca is in the book, but his certificate allows only signing, so the envelope must not open
  // for him.
  void ExpectOpensForMarioAndAnnaOnly(const Made& made) {
    ASSERT_EQ(made.result, 0);
    ASSERT_FALSE(made.envelope.empty());
    EXPECT_EQ(OpenAs(made.envelope, Someone("mario")), CONTENT);
    EXPECT_EQ(OpenAs(made.envelope, Someone("anna")), CONTENT);
    EXPECT_EQ(OpenAs(made.envelope, Someone("luca")), "");
  }
};

TEST_F(PabLibraryTest, AnEnvelopeForTwoContactsChosenInTheBookOpensWithEachKey) {
  auto made = std::async(std::launch::async, [this] { return Encrypt(nullptr); });
  // Rows 0 and 1 are Mario and Anna, the only contacts the dialog lists.
  ChooseRows({0, 1});
  ExpectOpensForMarioAndAnnaOnly(made.get());
}

TEST_F(PabLibraryTest, AnEnvelopeForTheNamesInTheOptionsOpensWithEachKey) {
  ExpectOpensForMarioAndAnnaOnly(Encrypt("Mario Rossi;anna.bianchi@prova.it"));
}

TEST_F(PabLibraryTest, ANameTheBookDoesNotKnowRefusesTheWholeEnvelope) {
  // The lines the call adds to the log.
  auto logged = [this](const std::string& names, Made* made) {
    const size_t before = ReadFile(logFile).size();
    *made = Encrypt(names.c_str());
    const std::string after = ReadFile(logFile);
    return std::count(after.begin() + static_cast<std::ptrdiff_t>(before), after.end(), '\n');
  };
  Made made;
  // Two of the four are unknown: Mari Rosi is close to Mario Rossi but not matched, and nessuno is
  // in no card; one unknown name refuses the whole envelope.
  const auto fewLines = logged("Mario Rossi;Mari Rosi;anna.bianchi@prova.it;nessuno@prova.it", &made);
  EXPECT_EQ(made.result, 20110);
  EXPECT_TRUE(made.envelope.empty());
  // The report names the unknown ones in the order given, joined by "; ".
  EXPECT_NE(made.report.find("Destinatario non trovato: Mari Rosi; nessuno@prova.it\" status=\"1\""),
            std::string::npos)
      << made.report;
  EXPECT_NE(ReadFile(logFile).find("non trovati in rubrica: 2 su 4"), std::string::npos) << ReadFile(logFile);

  // However long the list, the call writes to the log no more than a short one does: the count,
  // not the names, which the report still gives each.
  std::string names = "Mario Rossi", unknown;
  // 2000 unknown addresses after Mario, collected in unknown as the report should join them.
  for (int i = 0; i < 2000; ++i) {
    const std::string name = "sconosciuto" + std::to_string(i) + "@prova.it";
    names += ";" + name;
    unknown += (unknown.empty() ? "" : "; ") + name;
  }
  // The log grows by no more lines than it did for four names.
  EXPECT_LE(logged(names, &made), fewLines);
  EXPECT_EQ(made.result, 20110);
  EXPECT_NE(made.report.find("Destinatario non trovato: " + unknown + "\""), std::string::npos);
  // No unknown name reaches the log at all.
  EXPECT_EQ(ReadFile(logFile).find("sconosciuto"), std::string::npos);
}

TEST_F(PabLibraryTest, ShowAddressBookOpensTheBook) {
  auto shown = std::async(std::launch::async, [this] { return Fn<decltype(&ShowAddressBook)>("ShowAddressBook")(); });
  dd::Dialog d = dd::WaitForDialog(BOOK);
  ASSERT_TRUE(d);
  // Luca is not listed, having no certificate for envelopes; the figure in brackets counts each
  // contact's usable certificates.
  EXPECT_EQ(dd::ListItems(d, 1000), (Items{"Mario Rossi(1)", "Anna Bianchi(1)"}));
  ASSERT_TRUE(dd::Click(d, IDCANCEL));
  EXPECT_EQ(shown.get(), 0);
}

}  // namespace
}  // namespace pabtest
