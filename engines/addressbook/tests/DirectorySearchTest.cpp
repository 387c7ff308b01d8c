// Directory search: the URL built from the user's fields (with the user's text kept inside its
// filter), and searches against a slapd of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>

#include "engines/addressbook/DirectorySearch.h"
#include "engines/addressbook/tests/FloodingDirectory.h"
#include "engines/addressbook/tests/PabTestPeople.h"
#include "testing/peers/LdapPeer.h"

namespace pabtest {
namespace {

using lumadex::testsupport::LdapPeer;
using lumadex::testsupport::LdapPerson;

// BuildDirectoryUrl joins this to every filter under "(&...)", so a search returns only entries
// that hold a certificate in one form or the other.
const char* const CERTS = "(|(UserCertificate;binary=*)(UserCertificate=*))";

TEST(DirectoryUrlTest, TheUsersTermBecomesOneFilterItem) {
  struct Case {
    const char* term;
    const char* item;  // null: refused
  } cases[] = {
      {"cn=*", "cn=*"},
      {"cn=Rossi*", "cn=Rossi*"},
      {"(mail=anna.bianchi@prova.it)", "mail=anna.bianchi@prova.it"},
      // Text that would close the item and open others stays inside the value.
      {"cn=*)(objectClass=*", "cn=*\\29\\28objectClass=*"},
      {"cn=a\\2a", "cn=a\\5c2a"},
      {"Rossi", "cn=*Rossi*"},
      {"Ro*ss(i)", "cn=*Ro\\2ass\\28i\\29*"},
      {"cn~=Rosi*", "cn~=Rosi\\2a"},
      {"userCertificate;binary=*", "userCertificate;binary=*"},
      {"2.5.4.3=Mario", "2.5.4.3=Mario"},
      {"c n=Mario", nullptr},
      {"=Mario", nullptr},
      {"cn)(uid=x", nullptr},
      {"1..2=x", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term);
    std::string item;
    // The result must be true exactly when an item is expected, and only then is the item
    // compared.
    EXPECT_EQ(pab::FilterItem(c.term, &item), c.item != nullptr);
    if (c.item) {
      EXPECT_EQ(item, c.item);
    }
  }
}

TEST(DirectoryUrlTest, UrlFromServerBaseAndFilter) {
  struct Case {
    const char* server;
    const char* base;
    const char* filter;
    std::string url;  // empty: refused
  } cases[] = {
      {"127.0.0.1:389", "ou=people,dc=prova,dc=it", "cn=*",
       "ldap://127.0.0.1:389/ou=people,dc=prova,dc=it?*?sub?(&(cn=*)" + std::string(CERTS) + ")"},
      {" ldap.prova.it ", "o=Ditta S.p.A., c=IT", "cn=Rossi?",
       "ldap://ldap.prova.it/o=Ditta%20S.p.A.,%20c=IT?*?sub?(&(cn=Rossi%3F)" + std::string(CERTS) + ")"},
      {"[::1]:10389", "c=IT", "cn=Bianchi", "ldap://[::1]:10389/c=IT?*?sub?(&(cn=Bianchi)" + std::string(CERTS) + ")"},
      {"", "c=IT", "cn=*", ""},
      {"ldap.prova.it/altro", "c=IT", "cn=*", ""},
      {"utente@ldap.prova.it", "c=IT", "cn=*", ""},
      {"ldap.prova.it:0", "c=IT", "cn=*", ""},
      {"ldap.prova.it:99999", "c=IT", "cn=*", ""},
      {"ldap.prova.it", "c=IT", "c n=*", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server + std::string(" ") + c.filter);
    std::string url, why;
    bool built = pab::BuildDirectoryUrl(c.server, c.base, c.filter, &url, &why);
    EXPECT_EQ(built, !c.url.empty());
    if (built) {
      EXPECT_EQ(url, c.url);
    } else {
      EXPECT_FALSE(why.empty());
    }
  }
}

TEST(DirectoryUrlTest, TheAdministratorsFilterGoesInAsItStandsUntilTheUserChangesIt) {
  const std::string setting = "|(cn=Mario*)(mail=anna*)";
  std::string url, why;
  // The last argument is the administrator's setting: a filter equal to it goes in whole, wrapped
  // in parentheses, with nothing escaped.
  ASSERT_TRUE(pab::BuildDirectoryUrl("127.0.0.1", "c=IT", setting, &url, &why, setting)) << why;
  EXPECT_EQ(url, "ldap://127.0.0.1/c=IT?*?sub?(&(|(cn=Mario*)(mail=anna*))" + std::string(CERTS) + ")");
  // The same text typed by the user, or any other, is one escaped item.
  ASSERT_TRUE(pab::BuildDirectoryUrl("127.0.0.1", "c=IT", "cn=*)(mail=*", &url, &why, setting)) << why;
  // In the URL the escape's backslash appears as %5C.
  EXPECT_EQ(url, "ldap://127.0.0.1/c=IT?*?sub?(&(cn=*%5C29%5C28mail=*)" + std::string(CERTS) + ")");
  // Without the setting to match, the same text is refused as a user's term.
  EXPECT_FALSE(pab::BuildDirectoryUrl("127.0.0.1", "c=IT", setting, &url, &why));
}

class DirectorySearchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Built once for the suite; its bulkier certificate must still come back whole from the
    // directory.
    large_ = std::make_unique<Person>(MakePerson("Certificato Grande", "grande@prova.it", "keyEncipherment", 30000));
    peer_ = std::make_unique<LdapPeer>();
    for (const char* who : {"mario", "anna"}) {
      const Person& p = Someone(who);
      std::string given = p.name.substr(0, p.name.find(' '));
      std::string family = p.name.substr(p.name.find(' ') + 1);
      peer_->Add(LdapPerson{p.name, family, given, p.email, {p.der}});
    }
    // Carlo's cn holds parentheses and he carries Luca's certificate; "Senza Certificato" has
    // none, so CERTS keeps him out of every search.
    peer_->Add(LdapPerson{"Carlo (Roma)", "Carlo", "", "carlo@prova.it", {Someone("luca").der}});
    peer_->Add(LdapPerson{"Senza Certificato", "Certificato", "Senza", "senza@prova.it", {}});
    peer_->Add(LdapPerson{large_->name, "Grande", "", large_->email, {large_->der}});
  }
  static void TearDownTestSuite() {
    peer_.reset();
    large_.reset();
  }

  static pab::DirectoryAnswer Search(const std::string& filter, const std::string& base = LdapPeer::PEOPLE) {
    std::string url, why;
    // A refused URL records a failure, and the search still runs, with an empty URL.
    EXPECT_TRUE(pab::BuildDirectoryUrl(peer_->Server(), base, filter, &url, &why)) << why;
    return pab::SearchDirectory(url);
  }
  static std::set<std::string> Names(const pab::DirectoryAnswer& answer) {
    // Display names as a set, so the directory's order does not matter.
    std::set<std::string> names;
    for (const pab::DirectoryEntry& e : answer.entries) names.insert(e.contact.displayName);
    return names;
  }

  static std::unique_ptr<LdapPeer> peer_;
  static std::unique_ptr<Person> large_;
};

std::unique_ptr<LdapPeer> DirectorySearchTest::peer_;
std::unique_ptr<Person> DirectorySearchTest::large_;

TEST_F(DirectorySearchTest, FindsThePeopleWithCertificatesTheFilterNames) {
  struct Case {
    const char* filter;
    std::set<std::string> names;
  } cases[] = {
      {"cn=*", {"Mario Rossi", "Anna Bianchi", "Carlo (Roma)", "Certificato Grande"}},
      {"cn=Mario Rossi", {"Mario Rossi"}},
      {"mail=anna.bianchi@prova.it", {"Anna Bianchi"}},
      {"Rossi", {"Mario Rossi"}},
      {"Carlo (Roma)", {"Carlo (Roma)"}},
      // Left unescaped, this would have asked for everyone with an e-mail address.
      {"cn=*)(mail=*", {}},
      {"cn=Senza Certificato", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    pab::DirectoryAnswer answer = Search(c.filter);
    ASSERT_TRUE(answer.ok) << answer.error;
    // None: nothing was cut off by a limit.
    EXPECT_EQ(answer.cut, pab::DirectoryCut::None);
    EXPECT_EQ(Names(answer), c.names);
  }
}

TEST_F(DirectorySearchTest, TheAdministratorsFilterSearchesAsWritten) {
  const std::string setting = "|(cn=Mario Rossi)(mail=anna.bianchi@prova.it)";
  std::string url, why;
  ASSERT_TRUE(pab::BuildDirectoryUrl(peer_->Server(), LdapPeer::PEOPLE, setting, &url, &why, setting)) << why;
  pab::DirectoryAnswer answer = pab::SearchDirectory(url);
  ASSERT_TRUE(answer.ok) << answer.error;
  // The administrator's "|" filter gives the union of its two items.
  EXPECT_EQ(Names(answer), (std::set<std::string>{"Mario Rossi", "Anna Bianchi"}));
}

TEST_F(DirectorySearchTest, AnEntryBecomesAContactWithItsCertificate) {
  pab::DirectoryAnswer answer = Search("cn=Anna Bianchi");
  ASSERT_TRUE(answer.ok) << answer.error;
  ASSERT_EQ(answer.entries.size(), 1u);
  const pab::DirectoryEntry& entry = answer.entries[0];
  EXPECT_EQ(entry.dn, "cn=Anna Bianchi,ou=people,dc=prova,dc=it");
  EXPECT_EQ(entry.contact.displayName, "Anna Bianchi");
  // N holds the family name, then the given name, taken from the entry's names.
  EXPECT_EQ(entry.contact.name, (std::vector<std::string>{"Bianchi", "Anna"}));
  EXPECT_EQ(entry.contact.emails, std::vector<std::string>{"anna.bianchi@prova.it"});
  EXPECT_EQ(entry.contact.certificates, std::vector<std::string>{Someone("anna").der});

  answer = Search("cn=Certificato Grande");
  ASSERT_EQ(answer.entries.size(), 1u);
  // The bulkier certificate arrives byte for byte.
  EXPECT_EQ(answer.entries[0].contact.certificates, std::vector<std::string>{large_->der});
}

TEST_F(DirectorySearchTest, FailuresCarryTheDirectorysOwnText) {
  pab::DirectoryAnswer missing = Search("cn=*", "ou=nessuno,dc=prova,dc=it");
  EXPECT_FALSE(missing.ok);
  // A base the server does not hold fails with the server's own text.
  EXPECT_EQ(missing.error, "No such object");

  DownServer server;
  std::string url, why;
  ASSERT_TRUE(pab::BuildDirectoryUrl(server.Server(), "c=IT", "cn=*", &url, &why));
  pab::DirectoryAnswer down = pab::SearchDirectory(url);
  EXPECT_FALSE(down.ok);
  // An unreachable server fails with the library's text and no entries.
  EXPECT_EQ(down.error, "Can't contact LDAP server");
  EXPECT_TRUE(down.entries.empty());
}

// A directory that goes on sending past the size limit it was asked for, or never ends the
// search, is stopped on this side at the answers or at the bytes one search may bring: the
// answers taken so far, in their order, and the list said to be incomplete, and why. One answer
// that declares more than one answer may bring is refused, for what it is.
TEST(DirectoryLimitsTest, ADirectoryThatSendsMoreIsStoppedAtTheLimits) {
  struct Case {
    const char* what;
    // entryBytes is each entry's size, entries their number (0 without end), kept how many
    // survive, said the text the user is told, and declaredBytes a single answer's declared
    // length.
    size_t entryBytes;
    size_t entries;  // 0: without end
    pab::DirectoryCut cut;
    size_t kept;
    const char* said;
    size_t declaredBytes = 0;
  } cases[] = {
      {"20 000 entries, the search never done", 100, 20000, pab::DirectoryCut::AtEntryLimit, 500, "prime 500 voci"},
      {"60 KB entries without end", 60000, 0, pab::DirectoryCut::AtEntryLimit, 500, "prime 500 voci"},
      {"100 KiB entries without end", 100 * 1024, 0, pab::DirectoryCut::AtByteLimit, 327, "32 MiB"},
      {"an answer that declares 256 MiB", 0, 0, pab::DirectoryCut::None, 0,
       "risposta della directory oltre il limite di 16 MiB", 256u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FloodingDirectory directory(c.entryBytes, c.entries, c.declaredBytes);
    std::string url, why;
    ASSERT_TRUE(pab::BuildDirectoryUrl(directory.Server(), "ou=people,dc=prova,dc=it", "cn=*", &url, &why)) << why;
    pab::DirectoryAnswer answer = pab::SearchDirectory(url);
    // An answer declared larger than 16 MiB fails the whole search, with no entries kept.
    if (c.declaredBytes > 0) {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.error, c.said);
      EXPECT_TRUE(answer.entries.empty());
      continue;
    }
    EXPECT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.cut, c.cut);
    EXPECT_EQ(answer.entries.size(), c.kept);
    if (!answer.entries.empty()) {
      // The last entry kept is named for its position, so the 500th is "Voce 500": the first
      // entries are kept, in order.
      EXPECT_EQ(answer.entries.back().contact.displayName, "Voce " + std::to_string(answer.entries.size()));
    }
    // IncompleteText gives the user's text for the cut: always "elenco incompleto", with the limit
    // that was reached.
    const std::string told = pab::IncompleteText(answer.cut);
    EXPECT_NE(told.find("elenco incompleto"), std::string::npos) << told;
    EXPECT_NE(told.find(c.said), std::string::npos) << told;
  }
}

}  // namespace
}  // namespace pabtest
