// The book file: certificates read from the forms vCard writers use, contacts written back
// without loss, damaged files read as far as they go, and files replaced whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "engines/addressbook/VCardStore.h"
#include "engines/addressbook/tests/PabTestPeople.h"
#include "testing/TempDir.h"

namespace pabtest {
namespace {

using pab::BookRead;
using pab::Contact;
using pab::VCardBook;

// Collects the display names in book order, so that a whole read can be checked with a single
// vector comparison.
std::vector<std::string> Names(const VCardBook& book) {
  std::vector<std::string> names;
  for (const Contact& c : book.contacts) names.push_back(c.displayName);
  return names;
}

// Matches by substring, so a case only needs to name the part of a skipped message it expects.
bool AnyHas(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// One certificate written in four ways that vCard writers use; each must give exactly that DER,
// with nothing skipped and nothing unread.
TEST(VCardStoreTest, CertificatesAreReadInEveryFormOfTheKeyProperty) {
  const std::string der = Someone("mario").der;
  const std::string b64 = Base64(der);
  std::string indented;
  // The 2.1 layout: base64 in chunks of 64 characters, each on a line indented by four spaces; a
  // 130-character base64 becomes lines of 64, 64 and 2.
  for (size_t at = 0; at < b64.size(); at += 64) indented += "    " + b64.substr(at, 64) + "\r\n";
  struct Case {
    const char* form;
    std::string text;
  } cases[] = {
      {"3.0, folded", Card("Mario Rossi", "mario.rossi@prova.it", {der})},
      {"2.1, base64 on indented lines closed by a blank line",
       "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Rossi;Mario\r\nFN:Mario Rossi\r\nKEY;X509;ENCODING=BASE64:\r\n" + indented +
           "\r\nEND:VCARD\r\n"},
      {"4.0, data URI",
       "BEGIN:VCARD\nVERSION:4.0\nFN:Mario Rossi\nKEY:data:application/pkix-cert;base64," + b64 + "\nEND:VCARD\n"},
      {"group and lower case",
       "begin:vcard\r\nversion:3.0\r\nfn:Mario Rossi\r\nitem1.key;encoding=b;type=x509:" + b64 + "\r\nend:vcard\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    VCardBook book = pab::ParseVCards(c.text);
    ASSERT_EQ(book.contacts.size(), 1u);
    EXPECT_EQ(book.contacts[0].displayName, "Mario Rossi");
    EXPECT_EQ(book.contacts[0].certificates, std::vector<std::string>{der});
    // The message after << is evaluated only when the expectation fails, that is when skipped is
    // not empty, so front() is valid there.
    EXPECT_TRUE(book.skipped.empty()) << book.skipped.front();
    EXPECT_TRUE(book.unread.empty());
  }
}

// A hand-written 2.1 card followed by a generated one; untouched, the book writes back byte for
// byte. After the second contact is edited, the first card must come out exactly as read and the
// second must survive a new read.
TEST(VCardStoreTest, OnlyChangedContactsAreWrittenAnew) {
  const std::string first =
      "BEGIN:VCARD\nVERSION:2.1\nN:Rossi;Mario\nFN:Mario Rossi\nTEL;WORK:+39 06 1234\nEND:VCARD\n";
  const std::string second = Card("Anna Bianchi", "anna.bianchi@prova.it", {Someone("anna").der});
  const std::string text = first + second;
  VCardBook book = pab::ParseVCards(text);
  ASSERT_EQ(book.contacts.size(), 2u);
  EXPECT_EQ(pab::FormatVCards(book), text);

  // Characters with a meaning in the format, a name longer than a line, letters of two bytes.
  Contact& anna = book.contacts[1];
  anna.displayName = "Anna Bianchi; dott.ssa, \"Ufficio\\Acquisti\"\nPiù città e più lettere accentate: àèìòù àèìòù";
  anna.emails.push_back("acquisti@prova.it");
  anna.otherLines.push_back("NOTE:cliente dal 2019");
  // The edits come with an empty source; the checks below expect this contact to be generated from
  // its fields while the first card is kept verbatim.
  anna.source.clear();
  std::string written = pab::FormatVCards(book);
  EXPECT_EQ(written.substr(0, first.size()), first);
  // Starting after the kept card, the loop takes every CRLF-ended line and requires at most 75
  // bytes, counting each two-byte letter as two; end + 2 steps over the CRLF, and a last line
  // without CRLF fails the ASSERT.
  for (size_t at = first.size(), end; at < written.size(); at = end + 2) {
    end = written.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LE(end - at, 75u) << written.substr(at, end - at);
  }
  VCardBook again = pab::ParseVCards(written);
  ASSERT_EQ(again.contacts.size(), 2u);
  // The semicolon, comma, quote, backslash and newline in the name must come back unchanged after
  // escaping and folding.
  EXPECT_EQ(again.contacts[1].displayName, anna.displayName);
  EXPECT_EQ(again.contacts[1].emails, (std::vector<std::string>{"anna.bianchi@prova.it", "acquisti@prova.it"}));
  EXPECT_EQ(again.contacts[1].certificates, anna.certificates);
  // Editing the display name leaves the structured name alone: the family and given names stay as
  // they were read, with three empty parts.
  EXPECT_EQ(again.contacts[1].name, (std::vector<std::string>{"Bianchi", "Anna", "", "", ""}));
  EXPECT_EQ(again.contacts[1].otherLines, std::vector<std::string>{"NOTE:cliente dal 2019"});
  EXPECT_TRUE(again.skipped.empty());
}

// Six kinds of damage. Each read keeps the contacts that are whole, reports the damage by line
// number, and a write followed by a new read gives the same names and certificates.
TEST(VCardStoreTest, ADamagedBookReadsWhatItCanAndKeepsTheRest) {
  const std::string mario = CardOf("mario");
  const std::string anna = CardOf("anna");
  // Line numbers start at 1, so the line after a card ending in n newlines is n + 1; a 6-line card
  // gives "riga 7: ".
  const std::string afterMario = "riga " + std::to_string(std::count(mario.begin(), mario.end(), '\n') + 1) + ": ";
  struct Case {
    const char* damage;
    std::string text;
    std::vector<std::string> names;
    std::string skipped;  // as the user is told
  } cases[] = {
      {"text between two cards",
       mario + "riga estranea\r\n" + anna,
       {"Mario Rossi", "Anna Bianchi"},
       afterMario + "testo fuori da un contatto"},
      {"a card without its end",
       "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Senza Fine\r\n" + anna,
       {"Anna Bianchi"},
       "riga 1: contatto incompleto"},
      {"a file cut short",
       mario + "BEGIN:VCARD\r\nFN:Tronco\r\nKEY;ENCODING=b:MIIB",
       {"Mario Rossi"},
       afterMario + "contatto incompleto"},
      {"a certificate whose base64 is broken",
       "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Mario Rossi\r\nKEY;ENCODING=b;TYPE=X509:@@@\r\nKEY;ENCODING=b;TYPE=X509:" +
           Base64(Someone("mario").der) + "\r\nEND:VCARD\r\n",
       {"Mario Rossi"},
       "riga 4: certificato non leggibile (base64 errato) (contatto \"Mario Rossi\")"},
      {"a key that is no certificate",
       "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Mario Rossi\r\nKEY;ENCODING=b;TYPE=X509:" + Base64("non un certificato") +
           "\r\nEND:VCARD\r\n",
       {"Mario Rossi"},
       "riga 4: il valore non e' un certificato X.509"},
      {"a line without a value",
       "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Mario Rossi\r\nSOLO TESTO\r\nEND:VCARD\r\n",
       {"Mario Rossi"},
       "riga 4: riga non valida"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    VCardBook book = pab::ParseVCards(c.text);
    EXPECT_EQ(Names(book), c.names);
    EXPECT_TRUE(AnyHas(book.skipped, c.skipped)) << (book.skipped.empty() ? "nothing skipped" : book.skipped[0]);
    // Written back, the contacts read the same; what was skipped at card level waits beside the book.
    VCardBook again = pab::ParseVCards(pab::FormatVCards(book));
    EXPECT_EQ(Names(again), c.names);
    for (size_t i = 0; i < book.contacts.size(); ++i)
      EXPECT_EQ(again.contacts[i].certificates, book.contacts[i].certificates);
    // What was skipped at card level does not travel inside the written text, so the second read
    // finds nothing to set aside.
    EXPECT_TRUE(again.unread.empty());
  }
}

// A card with no END, then a whole card, then a stray KEY and END. Read in one piece, these would
// form a contact whose certificate belongs to someone not in the book.
TEST(VCardStoreTest, UnreadPiecesNeverJoinIntoAContactOnTheNextRead) {
  TempDir dir;
  const std::string path = dir / "USERPAB.vcf";
  // A card cut short, and further on the end of one: together they would be a contact whose KEY
  // makes a new recipient.
  const std::string intruder = "KEY;ENCODING=b;TYPE=X509:" + Base64(Someone("luca").der) + "\r\nEND:VCARD\r\n";
  // The whole card's BEGIN closes the incomplete one, and the trailing lines lie outside any card;
  // both pieces go to unread, not to contacts.
  VCardBook book = pab::ParseVCards("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Intruso\r\n" + CardOf("anna") + intruder);
  ASSERT_EQ(Names(book), std::vector<std::string>{"Anna Bianchi"});
  ASSERT_TRUE(pab::SaveVCardFile(path, book));
  ASSERT_TRUE(pab::SaveVCardFile(path, book));  // saved twice, kept once

  VCardBook read;
  ASSERT_EQ(pab::LoadVCardFile(path, &read), BookRead::LOADED);
  EXPECT_EQ(Names(read), std::vector<std::string>{"Anna Bianchi"});
  EXPECT_TRUE(read.skipped.empty());
  // The aside file holds the pieces exactly once even after two saves, and a load of the book does
  // not bring them back.
  const std::string aside = ReadFile(pab::UnreadFilePath(path));
  EXPECT_EQ(aside, book.unread);
  EXPECT_NE(aside.find("FN:Intruso"), std::string::npos);
  EXPECT_NE(aside.find(intruder), std::string::npos);
}

// Saving creates the missing directory. Loading tells a missing file from one that cannot be read,
// whether it is a directory or too large.
TEST(VCardStoreTest, FilesAreReadAndReplacedWhole) {
  TempDir dir;
  VCardBook book = pab::ParseVCards(CardOf("mario") + CardOf("anna"));
  const std::string path = dir / "rubrica/USERPAB.vcf";
  ASSERT_TRUE(pab::SaveVCardFile(path, book));
  VCardBook read;
  EXPECT_EQ(pab::LoadVCardFile(path, &read), BookRead::LOADED);
  EXPECT_EQ(Names(read), Names(book));
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "rubrica"))
    files.push_back(entry.path().filename().string());
  // Nothing but the book file is left in the directory after the save.
  EXPECT_EQ(files, std::vector<std::string>{"USERPAB.vcf"});

  std::string why;
  EXPECT_EQ(pab::LoadVCardFile(dir / "assente.vcf", &read, &why), BookRead::MISSING);
  // read still held two contacts from the previous load, so a MISSING result empties it.
  EXPECT_TRUE(read.contacts.empty());
  EXPECT_EQ(pab::LoadVCardFile(dir / "rubrica", &read, &why), BookRead::UNREADABLE);
  // A file larger than any book is refused before it is read.
  const std::string huge = dir / "enorme.vcf";
  WriteFile(huge, "");
  // truncate makes the empty file one byte larger than the limit without writing any data, so the
  // size check is tested cheaply.
  ASSERT_EQ(truncate(huge.c_str(), static_cast<off_t>(pab::VCARD_FILE_MAX + 1)), 0);
  EXPECT_EQ(pab::LoadVCardFile(huge, &read, &why), BookRead::UNREADABLE);
  EXPECT_EQ(why, "file troppo grande");
}

}  // namespace
}  // namespace pabtest
