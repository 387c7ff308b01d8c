// VtrTssPlugin as the library loads it: its descriptor and settings in the library's database,
// its page, and time stamps asked through the library's dispatcher and checked with openssl.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QWidget>

#include <openssl/pkcs7.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "engines/common/TimeStampClient.h"
#include "engines/common/tests/TimeStampForge.h"
#include "engines/tss/tests/TssTestSupport.h"
#include "library/core/ConfigDb.h"
#include "library/core/EngineHost.h"
#include "library/core/Log.h"
#include "platform/DialogControls.h"
#include "platform/GuiThread.h"
#include "platform/Registry.h"
#include "testing/peers/HttpPeer.h"
#include "testing/InProcessLibrary.h"
#include "testing/TempDir.h"
#include "testing/TestPki.h"
#include "testing/peers/TsaPeer.h"

namespace {

using lumadex::testsupport::HttpPeer;
using lumadex::testsupport::HttpPeerOptions;
using lumadex::testsupport::SharedTestPki;
using lumadex::testsupport::TsaPeer;

constexpr const char* SECTION = "Plugins\\TSSPlugin";
const std::string DATA = "fattura 2026/117, importo 1.250,00 EUR";

struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
using TokenPtr = std::unique_ptr<PKCS7, Pkcs7Free>;

class TssModuleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tsa_ = std::make_unique<TsaPeer>(SharedTestPki()); }
  static void TearDownTestSuite() { tsa_.reset(); }

  TempDir dir;
  lumadex::testsupport::EngineHostFolder host{dir.path};

  void SetUp() override {
    // Each test loads its own copy: the module keeps its state for the life of the process.
    host.AddPlugin(TSS_PLUGIN, "VtrTssPlugin.so");
    host.LogTo(dir / "tss.log", LOG_LEVEL_DEBUG);
    tsa_->ServeTimeStamps();
  }
  void TearDown() override { unsetenv("http_proxy"); }

  // Loads the database from these lines ("key=value", "key#value" locked; in the engine's section
  // unless they name their own), mirrored into the registry, and then the engine.
  EngineData* Start(const std::vector<std::string>& lines) {
    std::string config = dir / "ConfigDb.cfg";
    {
      std::ofstream out(config, std::ios::binary);
      for (const std::string& line : lines)
        out << (line.find('\\') == std::string::npos ? std::string(SECTION) + "\\" : "") << line << "\r\n";
    }
    ConfigDbClear(nullptr);
    ConfigDbSetLoadPath(nullptr, config.c_str(), 0);
    ConfigDbSetSavePath(nullptr, config.c_str(), 1);
    EXPECT_EQ(ConfigDbLoad(nullptr), 0);
    EXPECT_EQ(LoadAllEngines(dir.path.c_str(), nullptr), 1);
    return FindEngine("TSSB_ENGINE", -1, 0);
  }

  static std::string Setting(const char* key) {
    char buf[2048];
    return ConfigDbRead(SECTION, key, buf, sizeof buf, nullptr, nullptr) == 0 ? buf : "<missing>";
  }
  std::string LogText() const { return host.LogText(); }

  static int TimeStamp(TokenPtr* token, char** text = nullptr, stack_st_X509** certs = nullptr) {
    PKCS7* raw = nullptr;
    int code = EngineTssTimeStamp(nullptr, 0, 0, DATA.data(), static_cast<int>(DATA.size()), certs, &raw, text, 0);
    token->reset(raw);
    return code;
  }

  static TsaPeer& Tsa() { return *tsa_; }

  // The url is the loopback authority's behind a start that does not parse.
  void ExpectShownAsNotValid(const std::string& start) {
    const std::string url =
        start + "mario:DallUrl!7@127.0.0.1:" + std::to_string(Tsa().HttpPort()) + "/marca?chiave=DallaQuery";
    ASSERT_NE(Start({"enabled=1", "connectiontype=1", "url=" + url, "timeout=10"}), nullptr);
    TokenPtr token;
    EXPECT_EQ(TimeStamp(&token), TSCLI_ERR_SEND);
    const std::string log = LogText();
    EXPECT_NE(log.find("TSQUERY richiesta via http URL:indirizzo non valido (http:...)"), std::string::npos) << log;
    for (const char* secret : {"DallUrl", "mario", "DallaQuery", "127.0.0.1"})
      EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
  }

  // What the engine takes from an authority is a token made now for its own query: dated near
  // this clock and inside the validity of the authority's certificate, and carrying back the
  // nonce the query carried (so a token made earlier for the same data, replayed, is refused).
  void ExpectOnlyTokensMadeForTheQuery(const char* transport) {
    constexpr long DAY = 86400;
    TokenPtr earlier;
    ASSERT_EQ(TimeStamp(&earlier), 0) << LogText();
    struct Case {
      const char* name;
      std::function<void()> serve;
      int code;
      const char* logged = nullptr;  // what the log says of the token, when it says more than the code
    };
    constexpr const char* SHA512_256 = "2.16.840.1.101.3.4.2.6";
    const Case cases[] = {
        {"made now", [] { Tsa().ServeForged(0); }, 0},
        {"4 minutes back", [] { Tsa().ServeForged(-240); }, 0},
        {"10 minutes back", [] { Tsa().ServeForged(-600); }, TSCLI_ERR_CLOCK},
        {"3 years back", [] { Tsa().ServeForged(-3 * 365 * DAY); }, TSCLI_ERR_CLOCK},
        {"10 years ahead", [] { Tsa().ServeForged(10 * 365 * DAY); }, TSCLI_ERR_CLOCK},
        {"after the authority's certificate expired", [] { Tsa().ServeForged(0, true, "expired"); },
         TSCLI_ERR_OUTSIDE_VALIDITY},
        {"before the authority's certificate began", [] { Tsa().ServeForged(0, true, "codesign-future"); },
         TSCLI_ERR_OUTSIDE_VALIDITY},
        {"without the query's nonce", [] { Tsa().ServeForged(0, false); }, TSCLI_ERR_NONCE_MISMATCH},
        {"the query's bytes named as a SHA-512/256 digest", [] { Tsa().ServeForged(0, true, "", SHA512_256); },
         TSCLI_ERR_IMPRINT_MISMATCH, "impronta della marca diversa dalla richiesta (algoritmo sha512-256, richiesto sha256)"},
        {"signed by the signer's own certificate", [] { Tsa().ServeForged(0, true, "signer"); }, TSCLI_ERR_TSA_USAGE,
         "marca firmata da un certificato non abilitato alla marcatura temporale"},
        {"signed by a code-signing certificate", [] { Tsa().ServeForged(0, true, "codesign"); }, TSCLI_ERR_TSA_USAGE},
        {"signed by a time-stamping certificate for key encipherment",
         [] { Tsa().ServeForged(0, true, "tsa-encipher"); }, TSCLI_ERR_TSA_USAGE},
        {"signed by a CA's time-stamping certificate", [] { Tsa().ServeForged(0, true, "tsa-ca"); },
         TSCLI_ERR_TSA_USAGE},
        {"without a signing-certificate attribute", [] { Tsa().ServeForged(0, true, "", "", false); },
         TSCLI_ERR_TSA_SIGNING_CERT, "marca senza attributo signing certificate del suo firmatario"},
        {"an earlier token for the same data",
         [&] { Tsa().ServeReply(tsforge::MakeReply(TS_STATUS_GRANTED, earlier.get())); }, TSCLI_ERR_NONCE_MISMATCH},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " over " + transport);
      c.serve();
      TokenPtr token;
      char* text = nullptr;
      EXPECT_EQ(TimeStamp(&token, &text), c.code) << LogText();
      EXPECT_EQ(token != nullptr, c.code == 0);
      EXPECT_STREQ(text, c.code == 0 ? "Success" : "Error");
      if (c.logged) {
        EXPECT_NE(LogText().find(c.logged), std::string::npos) << LogText();
      }
    }
  }

 private:
  static std::unique_ptr<TsaPeer> tsa_;
};

std::unique_ptr<TsaPeer> TssModuleTest::tsa_;

TEST_F(TssModuleTest, DescriptorAndSettingsInTheLibrarysDatabase) {
  EngineData* engine = Start({"connectiontype=2", "algor=5", "timeout=0", "password=Segreto!9"});
  ASSERT_NE(engine, nullptr);
  EXPECT_STREQ(engine->description, "TimeStamp plugin di tipo generico sample");
  EXPECT_STREQ(engine->number, "06");
  EXPECT_STREQ(engine->version, "1.0.0.1");
  EXPECT_EQ(engine->category, ENGINE_CAT_TSS);
  EXPECT_STREQ(engine->GetPropertyPage()->title, "tssPlugin Parameters");

  // Missing keys written with their defaults, out-of-range ones back to them.
  const std::pair<const char*, const char*> expected[] = {
      {"enabled", "0"},  {"connectiontype", "0"}, {"server", ""},   {"url", ""},    {"username", ""},
      {"password", "Segreto!9"}, {"certRDN", ""}, {"timeout", "20"}, {"algor", "0"},
  };
  for (auto [key, value] : expected) EXPECT_EQ(Setting(key), value) << key;

  // The password is kept protected in the registry mirror; every other value as it is.
  const std::string key = std::string(CONFIG_REGISTRY_ROOT) + SECTION;
  auto password = platform::RegGetValue(platform::Hive::LocalMachine, key, "password");
  ASSERT_TRUE(password.has_value());
  EXPECT_EQ(password->type, platform::RegType::Binary);
  EXPECT_EQ(std::string(password->data.begin(), password->data.end()).find("Segreto"), std::string::npos);
  auto timeout = platform::RegGetValue(platform::Hive::LocalMachine, key, "timeout");
  ASSERT_TRUE(timeout.has_value());
  EXPECT_EQ(timeout->type, platform::RegType::Dword);

  // Disabled: the library finds no time-stamp engine.
  TokenPtr token;
  EXPECT_EQ(TimeStamp(&token), 1);
  EXPECT_EQ(token, nullptr);
  EXPECT_EQ(LogText().find("Segreto"), std::string::npos);
}

TEST_F(TssModuleTest, PageFollowsTheConnectionTypeAndTheLocks) {
  EngineData* engine = Start({"connectiontype=0", "algor=2", "password=Segreto!9", "url#http://tsa.example.it/",
                              "server=127.0.0.1"});
  ASSERT_NE(engine, nullptr);
  QWidget* page = nullptr;
  auto enabled = [&](int id) { return platform::FindControl(page, id)->isEnabled(); };
  auto httpOnly = {1012, 1011, 1007, 1005};  // user, password, client certificate, time-out
  ASSERT_TRUE(platform::RunOnGuiThread([&] {
    page = engine->GetPropertyPage()->Create(nullptr);
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(qobject_cast<QRadioButton*>(platform::FindControl(page, 1008))->isChecked());
    EXPECT_TRUE(enabled(1003));
    for (int id : httpOnly) EXPECT_FALSE(enabled(id)) << id;
    EXPECT_FALSE(enabled(1006));
    EXPECT_FALSE(enabled(1010));
    auto* algorithms = qobject_cast<QComboBox*>(platform::FindControl(page, 1004));
    ASSERT_NE(algorithms, nullptr);
    EXPECT_EQ(algorithms->count(), 3);
    EXPECT_EQ(algorithms->currentText(), "RIPEMD160");
    auto* password = qobject_cast<QLineEdit*>(platform::FindControl(page, 1011));
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    EXPECT_EQ(password->text(), "Segreto!9");
    EXPECT_EQ(platform::GetControlText(page, 1005), "20");
    EXPECT_FALSE(page->isWindowModified());

    qobject_cast<QRadioButton*>(platform::FindControl(page, 1009))->click();
    EXPECT_FALSE(enabled(1003));
    for (int id : httpOnly) EXPECT_TRUE(enabled(id)) << id;
    EXPECT_FALSE(enabled(1006));  // locked whatever the connection type
    EXPECT_FALSE(enabled(1010));
    EXPECT_TRUE(page->isWindowModified());

    qobject_cast<QRadioButton*>(platform::FindControl(page, 1008))->click();
    EXPECT_TRUE(enabled(1003));
    for (int id : httpOnly) EXPECT_FALSE(enabled(id)) << id;
    delete page;
  }));
}

TEST_F(TssModuleTest, TimeStampOverHttpVerifiesAndKeepsCredentialsOutOfTheLog) {
  const std::string url =
      "http://mario:DallUrl!7@127.0.0.1:" + std::to_string(Tsa().HttpPort()) + "/marca?chiave=DallaQuery";
  EngineData* engine = Start({"enabled=1", "connectiontype=1", "url=" + url, "username=utente",
                              "password=Segreto!9", "timeout=10"});
  ASSERT_NE(engine, nullptr);
  TokenPtr token;
  char* text = nullptr;
  stack_st_X509* certs = reinterpret_cast<stack_st_X509*>(&text);  // anything but null
  ASSERT_EQ(TimeStamp(&token, &text, &certs), 0) << LogText();
  EXPECT_STREQ(text, "Success");
  EXPECT_EQ(certs, nullptr);
  std::string output;
  EXPECT_TRUE(tsstest::OpensslVerifies(DATA, token.get(), &output)) << output;

  int status = 0;
  EXPECT_EQ(EngineTssGetStatus(nullptr, &status), 0);
  EXPECT_EQ(status, 1);
  auto* table = static_cast<const TssFunctions*>(engine->functions);
  X509* cert = reinterpret_cast<X509*>(&status);
  EXPECT_EQ(table->Reserved(0, 0, 0, 0, reinterpret_cast<intptr_t>(&cert), 0, 0, reinterpret_cast<intptr_t>(&text)), 1);
  EXPECT_STREQ(text, "Error");
  EXPECT_EQ(cert, nullptr);

  // A refusal is reported with its code and the text "Error".
  Tsa().ServeReply({'<', 'h', 't', 'm', 'l', '>'});
  EXPECT_EQ(TimeStamp(&token, &text), 20406);
  EXPECT_STREQ(text, "Error");
  EXPECT_EQ(token, nullptr);

  const std::string log = LogText();
  EXPECT_NE(log.find("TSQUERY richiesta via http URL:http://127.0.0.1:" + std::to_string(Tsa().HttpPort()) + "/marca"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("-  DEBUG-000010:test log OK"), std::string::npos) << log;
  EXPECT_NE(log.find("-  ERROR-020406:TSQUERY fine"), std::string::npos) << log;
  for (const char* secret : {"DallUrl", "Segreto", "mario", "DallaQuery"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// A url that does not parse (a blank before it, one slash) reaches no server, and the log shows
// it as not valid: nothing of what follows its scheme.
TEST_F(TssModuleTest, AUrlWithABlankBeforeItIsShownAsNotValid) {
  ExpectShownAsNotValid(" http://");
}

TEST_F(TssModuleTest, AUrlWithOneSlashIsShownAsNotValid) { ExpectShownAsNotValid("http:/"); }

// A password with a "/" in it, not escaped: the url reads as host "localhost", port 1 and a path
// that holds the rest of the password, none of which is shown.
TEST_F(TssModuleTest, AUrlWhosePasswordHasASlashIsShownAsNotValid) { ExpectShownAsNotValid("http://localhost:1/"); }

TEST_F(TssModuleTest, TheLibrarysProxyCredentialsAnswerTheProxy) {
  HttpPeerOptions options;
  options.proxyUser = "px";
  options.proxyPassword = "Proxy!8";
  HttpPeer proxy(options);
  setenv("http_proxy", proxy.ProxyUrl().c_str(), 1);
  EngineData* engine = Start({"enabled=1", "connectiontype=1", "url=" + Tsa().HttpUrl(), "BaseConfig\\ProxyUser=px",
                              "BaseConfig\\ProxyPassword=Proxy!8"});
  ASSERT_NE(engine, nullptr);
  TokenPtr token;
  ASSERT_EQ(TimeStamp(&token), 0) << LogText();
  EXPECT_TRUE(tsstest::OpensslVerifies(DATA, token.get()));
  auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, Tsa().HttpUrl());
  EXPECT_EQ(requests[0].proxyAuthorization, "-");
  EXPECT_EQ(requests[1].proxyAuthorization, "Basic cHg6UHJveHkhOA==");
  const std::string log = LogText();
  EXPECT_NE(log.find("TSQUERY Proxy auth required"), std::string::npos) << log;
  EXPECT_EQ(log.find("User:"), std::string::npos) << log;
  EXPECT_EQ(log.find("Proxy!8"), std::string::npos) << log;
}

TEST_F(TssModuleTest, TimeStampOverTcpGoesPastADeadServerAndStaysWithTheLiveOne) {
  tsstest::RefusingPort dead;
  const std::string deadServer = "127.0.0.1:" + std::to_string(dead.Port());
  const std::string liveServer = "127.0.0.1:" + std::to_string(Tsa().TcpPort());
  EngineData* engine = Start({"enabled=1", "connectiontype=0", "timeout=5",
                              "server=127.0.0.1:" + std::to_string(dead.Port()) + ", localhost+" +
                                  std::to_string(Tsa().TcpPort())});
  ASSERT_NE(engine, nullptr);
  const std::string askDead = "TSQUERY richiesta via socket server:" + deadServer;
  const std::string askLive = "TSQUERY richiesta via socket server:" + liveServer;

  TokenPtr token;
  ASSERT_EQ(TimeStamp(&token), 0) << LogText();
  std::string output;
  EXPECT_TRUE(tsstest::OpensslVerifies(DATA, token.get(), &output)) << output;
  std::string log = LogText();
  ASSERT_NE(log.find(askDead), std::string::npos) << log;
  EXPECT_GT(log.find(askLive), log.find(askDead)) << log;
  EXPECT_NE(log.find("-  ERROR-020402:TSQUERY fine"), std::string::npos) << log;

  const size_t before = log.size();
  ASSERT_EQ(TimeStamp(&token), 0);
  EXPECT_TRUE(tsstest::OpensslVerifies(DATA, token.get()));
  log = LogText().substr(before);
  EXPECT_EQ(log.find(askDead), std::string::npos) << log;
  EXPECT_NE(log.find(askLive), std::string::npos) << log;
}

// Servers that do not resolve, or whose port is no port, are servers the engine cannot reach: the
// code says so, and the log names them (an unusable one is left out while another one answers).
TEST_F(TssModuleTest, ServersThatDoNotResolveCannotBeReached) {
  ASSERT_NE(Start({"enabled=1", "connectiontype=0", "timeout=5",
                   "server=tsa.example.invalid:318, ip6-localhost:318, 127.0.0.1:99999, utente:Segreto@host:318, "
                   "127.0.0.1+Segreto3"}),
            nullptr);
  TokenPtr token;
  char* text = nullptr;
  EXPECT_EQ(TimeStamp(&token, &text), TSCLI_ERR_SEND);
  EXPECT_STREQ(text, "Error");
  EXPECT_EQ(token, nullptr);
  const std::string log = LogText();
  EXPECT_NE(log.find("-  ERROR-020402:TSQUERY nessun server raggiungibile: tsa.example.invalid:318 (nome senza "
                     "indirizzo IPv4), ip6-localhost:318 (nome senza indirizzo IPv4), 127.0.0.1:99999 (porta non "
                     "valida), indirizzo non valido (porta non valida), indirizzo non valido (porta non valida)"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Segreto"), std::string::npos) << log;
}

TEST_F(TssModuleTest, OnlyTokensMadeForTheQueryOverHttp) {
  ASSERT_NE(Start({"enabled=1", "connectiontype=1", "url=" + Tsa().HttpUrl(), "timeout=10"}), nullptr);
  ExpectOnlyTokensMadeForTheQuery("HTTP");
}

TEST_F(TssModuleTest, OnlyTokensMadeForTheQueryOverTcp) {
  ASSERT_NE(Start({"enabled=1", "connectiontype=0", "timeout=10", "server=" + Tsa().TcpAddress()}), nullptr);
  ExpectOnlyTokensMadeForTheQuery("TCP");
}

// A file is read once, whatever number of authorities is asked: one whose bytes come only once
// (a pipe, as the library hands a file over) is stamped whole past a dead server.
TEST_F(TssModuleTest, AFileIsReadOnceHoweverManyServersAreAsked) {
  tsstest::RefusingPort dead;
  ASSERT_NE(Start({"enabled=1", "connectiontype=0", "timeout=5",
                   "server=127.0.0.1:" + std::to_string(dead.Port()) + ", localhost+" +
                       std::to_string(Tsa().TcpPort())}),
            nullptr);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(write(ends[1], DATA.data(), DATA.size()), static_cast<ssize_t>(DATA.size()));
  close(ends[1]);
  const std::string path = "/proc/self/fd/" + std::to_string(ends[0]);
  PKCS7* raw = nullptr;
  const int code = EngineTssTimeStamp(nullptr, 0, 0, path.c_str(), -1, nullptr, &raw, nullptr, 0);
  TokenPtr token(raw);
  close(ends[0]);
  ASSERT_EQ(code, 0) << LogText();
  EXPECT_TRUE(tsstest::OpensslVerifies(DATA, token.get()));
  EXPECT_NE(LogText().find("TSQUERY richiesta via socket server:127.0.0.1:" + std::to_string(dead.Port())),
            std::string::npos);
}

}  // namespace
