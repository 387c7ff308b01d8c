// Which contacts can receive envelopes, and the recipient lists the engine hands out for a
// choice and for names.
#include <gtest/gtest.h>

#include <algorithm>

#include "engines/addressbook/AddressBookSession.h"
#include "engines/addressbook/tests/PabEngineTest.h"
#include "engines/addressbook/tests/PabTestPeople.h"

namespace pabtest {
namespace {

using Recipients = PabEngineTest;

std::string ListOf(const std::vector<std::string>& people) {
  std::string list;
  for (const std::string& who : people) list += Hex(Someone(who).der) + ";";
  return list;
}

TEST_F(Recipients, OnlyCertificatesThatAllowKeyEnciphermentCount) {
  WriteBook(CardOf("anna") + CardOf("giulia", {"giulia-sign", "giulia"}) + CardOf("luca") + CardOf("paolo"));
  pab::AddressBookSession session;
  ASSERT_TRUE(session.Open(bookPath));
  session.ReadContents();
  ASSERT_EQ(session.Count(), 2);
  EXPECT_EQ(session.Item(0).text, "Anna Bianchi(1)");
  EXPECT_EQ(session.Item(1).text, "Giulia Verdi(1)");
  EXPECT_EQ(session.Item(1).certificates, std::vector<std::string>{Someone("giulia").der});

  // Chosen in any order, listed in the book's.
  session.SetSelected(1, true);
  session.SetSelected(0, true);
  int count = 0;
  EXPECT_EQ(session.CollectSelected(&count), ListOf({"anna", "giulia"}));
  EXPECT_EQ(count, 2);
  // A choice survives a new read of the file.
  session.ReadContents();
  EXPECT_EQ(session.CollectSelected(&count), ListOf({"anna", "giulia"}));
}

TEST_F(Recipients, NamesFromTheOptionsFindTheirContacts) {
  WriteBook(CardOf("mario") + CardOf("anna") + CardOf("giulia", {"giulia-sign", "giulia"}) + CardOf("luca"));
  struct Case {
    const char* names;
    int result;
    std::vector<std::string> found;
  } cases[] = {
      {"Mario Rossi;Anna Bianchi", 0, {"mario", "anna"}},
      {"  anna.bianchi@PROVA.it ; MARIO ROSSI ;", 0, {"anna", "mario"}},
      {"Giulia Verdi", 0, {"giulia"}},
      {"Mario Rossi;mario.rossi@prova.it", 0, {"mario"}},
      // Luca has no certificate for envelopes; the others are still found.
      {"Mario Rossi;Luca Neri;Sconosciuto", 1, {"mario"}},
      {"Sconosciuto", 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names);
    Answer answer = TakeList([&](char** list, int* length) { return book->FindRecipients(c.names, list, length); });
    EXPECT_EQ(answer.result, c.result);
    if (c.found.empty()) {
      EXPECT_FALSE(answer.listGiven);
      EXPECT_EQ(answer.length, 0);
      continue;
    }
    const std::string expected = ListOf(c.found);
    EXPECT_EQ(answer.length, static_cast<int>(expected.size() + 1));
    EXPECT_EQ(answer.list, expected + '\0');
  }
  // The log counts the names found wanting, one line a list; the caller names them.
  EXPECT_TRUE(LogContains("Nomi senza certificato di cifratura in rubrica: 2"));
  EXPECT_TRUE(LogContains("Nomi senza certificato di cifratura in rubrica: 1"));
  EXPECT_FALSE(LogContains("Sconosciuto"));
}

TEST_F(Recipients, LargeCertificatesAreHandedOverWhole) {
  // Far above the 4999 bytes a fixed buffer would have room for; the second is above what the
  // library takes from a list at all.
  const Person large = MakePerson("Certificato Grande", "grande@prova.it", "keyEncipherment", 20000);
  const Person huge = MakePerson("Certificato Enorme", "enorme@prova.it", "keyEncipherment", 70000);
  ASSERT_GT(large.der.size(), 20000u);
  ASSERT_GT(huge.der.size(), 65536u);
  WriteBook(Card(large.name, large.email, {large.der}) + Card(huge.name, huge.email, {huge.der}));
  // The one too large is left out and logged once, however often the list names its contact.
  std::string names = "Certificato Grande";
  for (int i = 0; i < 50; ++i) names += i % 2 ? ";Certificato Enorme" : ";enorme@prova.it";
  Answer answer =
      TakeList([&](char** list, int* length) { return book->FindRecipients(names.c_str(), list, length); });
  EXPECT_EQ(answer.result, 1);
  EXPECT_EQ(answer.list, Hex(large.der) + ";" + '\0');
  EXPECT_EQ(answer.length, static_cast<int>(2 * large.der.size() + 2));
  const std::vector<std::string> lines = LogLines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.find("oltre il limite di 65536") != line.npos; }),
            1)
      << lumadex::testsupport::HostLogText();
}

}  // namespace
}  // namespace pabtest
