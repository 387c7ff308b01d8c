/*
 * Checks the INI helpers against a file written with CRLF line ends. Section and key names match
 * without regard to case, values come back trimmed and unquoted and cut to the buffer, and a
 * missing key or file gives the default. A second test writes, replaces, adds and removes keys and
 * reads them back as numbers and as section lists.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "testing/TempDir.h"
#include "platform/IniFile.h"

using namespace platform;

TEST(IniFile, ReadsWithSystemRules) {
  TempDir dir;
  std::string f = dir / "a.ini";
  std::ofstream(f) << "; comment\r\n[ErrorCodes]\r\n ERR_20101 = Testo sostituito \r\nERR_1=\"tra virgolette\"\r\n"
                      "[Other]\r\nERR_20101=altro\r\n";
  char buf[64];
  // The 16 returned is the length of "Testo sostituito" once the spaces around it are dropped; the
  // same key under [Other] is not taken.
  EXPECT_EQ(IniGetString(f, "errorcodes", "err_20101", "def", buf, sizeof buf), 16);
  EXPECT_STREQ(buf, "Testo sostituito");
  IniGetString(f, "ERRORCODES", "ERR_1", "def", buf, sizeof buf);
  EXPECT_STREQ(buf, "tra virgolette");
  IniGetString(f, "ERRORCODES", "missing", "def", buf, sizeof buf);
  EXPECT_STREQ(buf, "def");
  char small[5];
  // A 5-byte buffer holds four characters and the terminator, so only "Test" comes back.
  IniGetString(f, "ERRORCODES", "ERR_20101", "def", small, sizeof small);
  EXPECT_STREQ(small, "Test");
  // Keys come in file order with the case they were written in, although the section is asked for
  // in mixed case.
  EXPECT_EQ(IniKeys(f, "errorCODES"), (std::vector<std::string>{"ERR_20101", "ERR_1"}));
  IniGetString(dir / "none.ini", "s", "k", "def", buf, sizeof buf);
  EXPECT_STREQ(buf, "def");
}

TEST(IniFile, WritesReplaceAddAndRemove) {
  TempDir dir;
  std::string f = dir / "b.ini";
  ASSERT_TRUE(IniWriteString(f, "S1", "a", "1"));
  ASSERT_TRUE(IniWriteString(f, "S2", "b", "2"));
  ASSERT_TRUE(IniWriteString(f, "s1", "c", "3"));
  ASSERT_TRUE(IniWriteString(f, "S1", "A", "10"));
  EXPECT_EQ(IniGetInt(f, "S1", "a", -1), 10);
  EXPECT_EQ(IniGetInt(f, "S1", "c", -1), 3);
  EXPECT_EQ(IniGetInt(f, "S2", "b", -1), 2);
  // A null value removes the key, so the default -1 comes back.
  ASSERT_TRUE(IniWriteString(f, "S1", "a", nullptr));
  EXPECT_EQ(IniGetInt(f, "S1", "a", -1), -1);
  EXPECT_EQ(IniSections(f), (std::vector<std::string>{"S1", "S2"}));
}
