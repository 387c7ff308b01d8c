// The update list: what the writer writes, what the reader takes back, where it stops, the
// authoring members that build a list from files, and the publisher's tool that signs one.
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <QProcess>

#include <filesystem>
#include <functional>
#include <memory>
#include <regex>

#include "platform/CertificateTime.h"
#include "testing/Files.h"
#include "testing/TempDir.h"
#include "testing/TestPki.h"
#include "testing/TimeScale.h"
#include "updater/FileDigest.h"
#include "updater/SignedList.h"
#include "updater/UpdateList.h"
#include "updater/tests/NamesUnder.h"

using lumadex::testsupport::ReadFile;
using lumadex::testsupport::WriteFile;
using namespace updatra;

namespace {

// Each line is followed by `end`, including the last: Lines({"a", "b"}) gives "a\r\nb\r\n", and an
// empty list gives "".
std::string Lines(std::initializer_list<std::string> lines, const std::string& end = "\r\n") {
  std::string text;
  for (const auto& l : lines) text += l + end;
  return text;
}

std::string Header(const std::string& title = "Lumadex", const std::string& servicePack = " 3 ") {
  return Lines({"[UPD]", "Suite", title, "1.0", "IT", servicePack, "app.upd", "/srv/upd", "https://upd.example",
                "", "zip", "", "", "", ""});
}

std::string FileBlock(const std::string& key, const std::string& lastRelease = " 2 ", const std::string& fileType = " 1 ",
                      const std::string& fileName = "", std::initializer_list<std::string> trailing = {"", "", "", ""}) {
  std::string text = Lines({"[FILE]", key, fileName.empty() ? key + ".bin" : fileName, "/build", fileType, "@APP@",
                            "https://upd.example/app/" + key + ".zip", "", lastRelease, "fixes", "01/02/2026 10:00:00"});
  // The four trailing lines hold the SHA256= and SIZE= lines when given. The default four empty
  // lines are 8 bytes, which is what the cut-short cases remove with `size() - 8`.
  for (const auto& t : trailing) text += t + "\r\n";
  return text;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  // The search restarts after the inserted text, so a `to` that contains `from` is not rewritten
  // again. For example, a folder path replacing "/build" is inserted once.
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

// Two files cover both signs of the release: Core has every field set, including a 64-character
// digest and a size, and Old has release -2 so the writer's output for a negative number can be
// checked.
updMaincls Sample() {
  updMaincls list;
  list.ApplicationName = "Suite";
  list.ApplicationTitle = "Lumadex";
  list.ApplicationVersion = "1.0";
  list.ApplicationLanguage = "IT";
  list.CurrentServicePack = 3;
  list.UPDFileName = "app.upd";
  list.UPDLocation = "https://upd.example";
  list.UPDPassword = "p";
  list.ZipExtension = "zip";
  updFilecls* a = list.DefaultFiles().Add("Core", "libcore.so");
  a->Path = "/build";
  a->FileType = 7;
  a->PositionFinal = "@SYS32@";
  a->PositionLocal = "https://upd.example/app/Core.zip";
  a->LastRelease = 3;
  a->Changes = "àèì";
  a->DateLastModified = "01/02/2026 10:00:00";
  a->Sha256 = std::string(64, 'a');
  a->Size = 1234;
  updFilecls* b = list.DefaultFiles().Add("Old", "old.txt");
  b->LastRelease = -2;
  b->FileType = 2;
  return list;
}

// "dal <start> al <end>": the validity period of a certificate of the test PKI.
std::string ValidityPeriod(const std::string& certFile) {
  // Reads the first certificate of a PEM file. The unique_ptr deleters free the BIO and the X509
  // on every return path.
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(certFile.c_str(), "r"), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr,
                                                   &X509_free);
  // A missing certificate gives a sentence that no tool message contains, so the row that uses it
  // fails instead of matching.
  if (!cert) return "no certificate in " + certFile;
  return "dal " + platform::CertificateTimeText(X509_get0_notBefore(cert.get())) + " al " +
         platform::CertificateTimeText(X509_get0_notAfter(cert.get()));
}

}  // namespace

TEST(UpdateList, WrittenListHasTheBlocksAndReadsBackEqualWhateverTheLineEnds) {
  TempDir dir;
  updMaincls list = Sample();
  list.UPDFilePath = dir.path;
  ASSERT_TRUE(list.WriteUPDFile());
  std::string text = ReadFile(dir / "app.upd");
  // find() returning 0 on the first Header().size()+10 bytes means the header is at the very start
  // of the file.
  EXPECT_EQ(text.substr(0, Header().size() + 10).find("[UPD]\r\nSuite\r\nLumadex\r\n1.0\r\nIT\r\n 3 \r\napp.upd\r\n"), 0u);
  // Four empty lines end the header, and the block follows with the file type written with its
  // blanks (" 7 ").
  EXPECT_NE(text.find("\r\n\r\n\r\n\r\n[FILE]\r\nCore\r\nlibcore.so\r\n/build\r\n 7 \r\n@SYS32@\r\n"), std::string::npos);
  EXPECT_NE(text.find("\r\n 3 \r\nàèì\r\n01/02/2026 10:00:00\r\nSHA256=" + std::string(64, 'a') + "\r\nSIZE=1234\r\n\r\n\r\n"),
            std::string::npos);
  // A negative release is written as "-2 ": the sign takes the place of the leading blank.
  EXPECT_NE(text.find("\r\n-2 \r\n"), std::string::npos);
  // `i - 1` stays in range because the text begins with "[UPD]", so no line feed is at index 0.
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') {
        ASSERT_EQ(text[i - 1], '\r') << i;
    }
  // 45 line feeds: a 15-line header plus two blocks of 15 lines each.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 15 * 3);

  for (const char* end : {"\r\n", "\n", "\r"}) {
    std::string converted;
    for (size_t i = 0; i < text.size(); ++i) {
      // Each CR LF pair is turned into the chosen end. The ++i skips its LF, so no extra line is
      // made.
      if (text.compare(i, 2, "\r\n") == 0) {
        converted += end;
        ++i;
      } else {
        converted += text[i];
      }
    }
    updMaincls back;
    EXPECT_TRUE(back.ReadUPDText(converted));
    // UPDFilePath is set to the folder the list was written to before the whole list is compared
    // with the original.
    back.UPDFilePath = dir.path;
    EXPECT_EQ(back, list) << "line end " << (end[0] == '\r' ? (end[1] ? "CR LF" : "CR") : "LF");
  }
}

TEST(UpdateList, ReaderStopsAtTheFirstErrorKeepingWhatCameBefore) {
  // `complete` is what ReadUPDText returns, and `keys` are the blocks kept, in order, before the
  // reader stopped. `check` is optional and looks at fields.
  struct Case {
    const char* what;
    std::string text;
    bool complete;
    std::vector<std::string> keys;
    std::function<void(const updMaincls&)> check;
  };
  const std::string sha = "SHA256=" + std::string(64, 'b');
  std::vector<Case> cases = {
      {"header only", Header(), true, {}, [](const updMaincls& l) { EXPECT_EQ(l.CurrentServicePack, 3); }},
      {"no trailing lines after the last record", Header() + FileBlock("A").substr(0, FileBlock("A").size() - 8), false,
       {"A"}, [](const updMaincls& l) { EXPECT_EQ(l.DefaultFiles().Item("A")->DateLastModified, "01/02/2026 10:00:00"); }},
      {"numbers with blanks and letters", Header() + FileBlock("A", " 3 ", " 7 ") + FileBlock("B", "3", "7abc") + FileBlock("C", "4", ""),
       true, {"A", "B", "C"}, [](const updMaincls& l) {
         // " 7 " reads as 7 and "7abc" as 7 from its leading digits. An empty type reads as 0
         // without stopping the reader.
         EXPECT_EQ(l.DefaultFiles().Item("A")->FileType, 7);
         EXPECT_EQ(l.DefaultFiles().Item("A")->LastRelease, 3);
         EXPECT_EQ(l.DefaultFiles().Item("B")->FileType, 7);
         EXPECT_EQ(l.DefaultFiles().Item("C")->FileType, 0);
       }},
      {"a half goes to the even neighbour", Header("Lumadex", "2.5") + FileBlock("A", "3.5", "6.5"), true, {"A"},
       [](const updMaincls& l) {
         // Halves round to the even neighbour: "2.5" gives 2, "3.5" gives 4 and "6.5" gives 6.
         EXPECT_EQ(l.CurrentServicePack, 2);
         EXPECT_EQ(l.DefaultFiles().Item("A")->LastRelease, 4);
         EXPECT_EQ(l.DefaultFiles().Item("A")->FileType, 6);
       }},
      {"a word as release", Header() + FileBlock("A", "three") + FileBlock("B"), false, {"A"},
       [](const updMaincls& l) {
         // The block's key is kept even though its release stopped the reading. The release stays
         // 0, and the fields after it stay empty.
         EXPECT_EQ(l.DefaultFiles().Item("A")->LastRelease, 0);
         EXPECT_EQ(l.DefaultFiles().Item("A")->Changes, "");
         EXPECT_EQ(l.DefaultFiles().Item("A")->Version, "");
       }},
      {"an empty release", Header() + FileBlock("A", ""), false, {"A"}, nullptr},
      {"keys that differ in case", Header() + FileBlock("Lib") + FileBlock("LIB") + FileBlock("C"), false, {"Lib"}, nullptr},
      {"three trailing lines swallow the next marker", Header() + FileBlock("A", " 2 ", " 1 ", "", {"", "", ""}) + FileBlock("B") + FileBlock("C"),
       true, {"A", "C"}, nullptr},
      {"stray lines and a lower-case marker are skipped",
       Lines({"hello", "[file]", "[UPD "}) + Header() + Lines({"between"}) + FileBlock("A"), true, {"A"}, nullptr},
      {"a service pack beyond 16 bits", Header("Lumadex", "70000") + FileBlock("A"), false, {},
       [](const updMaincls& l) { EXPECT_EQ(l.ApplicationTitle, "Lumadex"); }},
      {"a key that climbs out", Header() + FileBlock("A") + FileBlock("../evil") + FileBlock("C"), false, {"A"}, nullptr},
      {"a file name with a folder", Header() + FileBlock("A", " 2 ", " 1 ", "sub/x.so"), false, {}, nullptr},
      {"a file name of two dots", Header() + FileBlock("A", " 2 ", " 1 ", ".."), false, {}, nullptr},
      {"a list name that climbs out", Lines({"[UPD]", "S", "T", "1", "IT", "1", "../x.upd"}), false, {},
       [](const updMaincls& l) { EXPECT_EQ(l.ApplicationTitle, "T"); }},
      {"a control character", Header() + FileBlock("A") + Lines({"[FILE]", "B", "b\x01.so"}), false, {"A"}, nullptr},
      {"digest and size", Header() + FileBlock("A", " 2 ", " 1 ", "", {sha, "SIZE=42", "", ""}), true, {"A"},
       [](const updMaincls& l) {
         // The trailing lines "SHA256=" plus 64 characters and "SIZE=42" fill Sha256 and Size.
         EXPECT_EQ(l.DefaultFiles().Item("A")->Sha256, std::string(64, 'b'));
         EXPECT_EQ(l.DefaultFiles().Item("A")->Size, 42u);
       }},
      {"other trailing text is skipped as before", Header() + FileBlock("A", " 2 ", " 1 ", "", {"note", "x", "", ""}), true, {"A"},
       [](const updMaincls& l) { EXPECT_EQ(l.DefaultFiles().Item("A")->Sha256, ""); }},
      {"a short digest", Header() + FileBlock("A", " 2 ", " 1 ", "", {"SHA256=abc", "", "", ""}) + FileBlock("B"), false, {"A"}, nullptr},
      {"a size that is no number", Header() + FileBlock("A", " 2 ", " 1 ", "", {"", "SIZE=-1", "", ""}), false, {"A"}, nullptr},
  };
  for (const Case& c : cases) {
    updMaincls list;
    EXPECT_EQ(list.ReadUPDText(c.text), c.complete) << c.what;
    std::vector<std::string> keys;
    // DefaultFiles iterates in insertion order, so the order of the keys is checked too.
    for (const auto& r : list.DefaultFiles()) keys.push_back(r.Key);
    EXPECT_EQ(keys, c.keys) << c.what;
    if (c.check) {
      SCOPED_TRACE(c.what);
      c.check(list);
    }
  }
}

TEST(UpdateList, ReadingIntoAFilledListReplacesItsFilesAndOnlyTheHeaderItReads) {
  TempDir dir;
  updMaincls list;
  // The return value is ignored here: this read only fills the header ("First") and block A.
  list.ReadUPDText(Header("First") + FileBlock("A"));
  WriteFile(dir / "files.upd", FileBlock("B"));
  // The file holds only a block. Reading it replaces A with B, and the title "First" stays because
  // the file has no header.
  EXPECT_TRUE(list.ReadUPDFile(dir / "files.upd"));
  EXPECT_EQ(list.ApplicationTitle, "First");
  ASSERT_EQ(list.DefaultFiles().Count(), 1u);
  EXPECT_EQ(list.DefaultFiles().Item(1)->Key, "B");

  // Each failing read below must leave the list equal to this copy: a missing file, an empty name,
  // a folder, and a text of 17 << 20 (17,825,792) line feeds.
  updMaincls before = list;
  EXPECT_FALSE(list.ReadUPDFile(dir / "missing.upd"));
  EXPECT_FALSE(list.ReadUPDFile(""));
  EXPECT_FALSE(list.ReadUPDFile(dir.path));
  EXPECT_FALSE(list.ReadUPDText(Header("Huge") + std::string(17 << 20, '\n')));
  EXPECT_EQ(list, before);
}

TEST(UpdateList, CollectionKeepsOrderAndRefusesAKeyTwiceWhateverItsCase) {
  updFilesCol files;
  // Add returns null for a key already present. Keys are compared without case, including accented
  // letters, so "àREA" clashes with "Àrea".
  ASSERT_NE(files.Add("Àrea", "a"), nullptr);
  ASSERT_NE(files.Add("b", "b"), nullptr);
  ASSERT_NE(files.Add("c", "c"), nullptr);
  EXPECT_EQ(files.Add("àREA", "x"), nullptr);
  EXPECT_EQ(files.Count(), 3u);
  EXPECT_EQ(files.Item("B")->FileName, "b");
  // Items are numbered from 1: with three items, Item(0) and Item(4) both give null.
  EXPECT_EQ(files.Item(3)->Key, "c");
  EXPECT_EQ(files.Item(0u), nullptr);
  EXPECT_EQ(files.Item(4u), nullptr);
  EXPECT_FALSE(files.ItemExist("d"));
  EXPECT_TRUE(files.Remove("àrea"));
  // After "Àrea" is removed, "b" is item 1 and "c" is item 2, so Remove(2) takes "c" and leaves
  // "b".
  EXPECT_TRUE(files.Remove(2u));
  ASSERT_EQ(files.Count(), 1u);
  EXPECT_EQ(files.Item(1)->Key, "b");
  EXPECT_FALSE(files.Remove("c"));
}

TEST(UpdateList, WriterRefusesAListNameThatLeavesItsFolderAndKeepsTheOldFile) {
  TempDir dir;
  updMaincls list = Sample();
  list.UPDFilePath = dir.path;
  // A name that leaves the folder, an empty name and a name with a folder are all refused before
  // anything is written, so the folder stays empty.
  for (const char* name : {"../app.upd", "", "sub/app.upd"}) {
    list.UPDFileName = name;
    EXPECT_FALSE(list.WriteUPDFile()) << name;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

class ListAuthoring : public ::testing::Test {
 protected:
  // Two source files in build/, and publish/ as the list's folder. The location "base" and service
  // pack 4 drive the URLs and releases that AddDefaultFile derives.
  void SetUp() override {
    std::filesystem::create_directories(dir / "build");
    std::filesystem::create_directories(dir / "publish");
    WriteFile(dir / "build/core.so", "core 1");
    WriteFile(dir / "build/report.xsl", "report 1");
    list.UPDFileName = "app.upd";
    list.UPDFilePath = dir / "publish";
    list.UPDLocation = "base";
    list.ZipExtension = "zip";
    list.CurrentServicePack = 4;
  }
  TempDir dir;
  updMaincls list;
};

TEST_F(ListAuthoring, AddDefaultFileStagesTheFileAndDescribesIt) {
  // With the last flag true, the file is copied to publish/app/K1.zip ("app" comes from
  // "app.upd"). The block gets the URL base/app/K1.zip and release 4, the list's current service
  // pack.
  list.AddDefaultFile("K1", "core.so", dir / "build", 7, true);
  list.AddDefaultFile("K2", "report.xsl", dir / "build", 2, false);
  list.AddDefaultFile("K3", "core.so", dir / "build", 99, false, "@APP@\\Bin");
  // A key that climbs out is refused, so only three blocks are added.
  list.AddDefaultFile("../K4", "core.so", dir / "build", 1, true);

  ASSERT_EQ(list.DefaultFiles().Count(), 3u);
  const updFilecls* k1 = list.DefaultFiles().Item("K1");
  EXPECT_EQ(k1->PositionLocal, "base/app/K1.zip");
  EXPECT_EQ(ReadFile(dir / "publish/app/K1.zip"), "core 1");
  EXPECT_EQ(k1->LastRelease, 4);
  // Type 7 with no destination given gets @SYS32@ from DefaultDestination.
  EXPECT_EQ(k1->PositionFinal, "@SYS32@");
  std::string digest;
  ASSERT_TRUE(FileSha256(dir / "build/core.so", &digest));
  EXPECT_EQ(k1->Sha256, digest);
  // 6 bytes, the length of "core 1".
  EXPECT_EQ(k1->Size, 6u);
  EXPECT_FALSE(k1->DateLastModified.empty());

  const updFilecls* k2 = list.DefaultFiles().Item("K2");
  // With the flag false, no copy is made, the URL stays empty and the release stays 0.
  EXPECT_EQ(k2->PositionLocal, "");
  EXPECT_EQ(k2->LastRelease, 0);
  EXPECT_EQ(k2->PositionFinal, "@APP@\\Report");
  EXPECT_FALSE(std::filesystem::exists(dir / "publish/app/K2.zip"));
  EXPECT_EQ(list.DefaultFiles().Item("K3")->PositionFinal, "@APP@\\Bin");

  // Types 1 and 15 go to @APP@, 2 to Report, 6 and 13 to DB, and 8 to @SYS32@. Types 0 and 16 get
  // no folder.
  const std::pair<int, const char*> destinations[] = {{1, "@APP@"}, {15, "@APP@"}, {2, "@APP@\\Report"}, {6, "@APP@\\DB"},
                                                      {13, "@APP@\\DB"}, {8, "@SYS32@"}, {0, ""}, {16, ""}};
  for (auto [type, folder] : destinations) EXPECT_EQ(DefaultDestination(type), folder) << type;
}

TEST_F(ListAuthoring, AutoCreateSpRaisesTheServicePackOnlyWhenAFileChanged) {
  list.AddDefaultFile("K1", "core.so", dir / "build", 1, true);
  list.AddDefaultFile("K2", "report.xsl", dir / "build", 2, true);
  // No source file changed since AddDefaultFile, so the service pack stays 4.
  list.AutoCreateSP();
  EXPECT_EQ(list.CurrentServicePack, 4);

  WriteFile(dir / "build/report.xsl", "report 2");
  list.AutoCreateSP();
  // Only report.xsl changed. The pack becomes 5, only K2 takes release 5 and gets a new copy, and
  // K1 keeps release 4.
  EXPECT_EQ(list.CurrentServicePack, 5);
  EXPECT_EQ(list.DefaultFiles().Item("K1")->LastRelease, 4);
  EXPECT_EQ(list.DefaultFiles().Item("K2")->LastRelease, 5);
  EXPECT_EQ(ReadFile(dir / "publish/app/K2.zip"), "report 2");

  // A published list carries the digests, so the next service pack sees the same changes.
  ASSERT_TRUE(list.WriteUPDFile());
  updMaincls again;
  // The list read back carries the digests it was written with. Its AutoCreateSP therefore finds
  // no change and keeps pack 5.
  again.ReadUPDFile(dir / "publish/app.upd");
  again.UPDFilePath = list.UPDFilePath;
  EXPECT_EQ(again, list);
  again.AutoCreateSP();
  EXPECT_EQ(again.CurrentServicePack, 5);
}

TEST_F(ListAuthoring, CreateZipFileRemovesEveryUpdFromTheFolderName) {
  // With "app.upd.upd" every ".upd" is removed, so the folder is "app" and not "app.upd".
  list.UPDFileName = "app.upd.upd";
  list.AddDefaultFile("K1", "core.so", dir / "build", 1, false);
  EXPECT_EQ(list.CreateZipFile("K1"), "base/app/K1.zip");
  // InitializeFile(1) fills item 1's URL the same way as CreateZipFile.
  list.InitializeFile(1);
  EXPECT_EQ(list.DefaultFiles().Item(1)->PositionLocal, "base/app/K1.zip");
  EXPECT_EQ(list.CreateZipFile("missing"), "");
  // An extension that climbs out of the folder gives an empty URL.
  list.ZipExtension = "../zip";
  EXPECT_EQ(list.CreateZipFile("K1"), "");
}

TEST(UpdPublish, SignsWhatReadsAsAListAndLeavesAnythingElseAsItWas) {
  struct Row {
    const char* what;
    std::string text;
    std::string why;  // in the refusal on standard error; empty when the list is published
    // A null `key` stands for a file that is not there: the row then passes the path of a missing
    // .pem.
    const char* cert = "codesign";
    const char* key = "codesign";  // a kind of the test PKI; null: a file that is not there
  };
  const auto& pki = lumadex::testsupport::SharedTestPki();
  const std::string sha = "SHA256=" + std::string(64, 'a');
  // A block with the digest and size that every installation asks for.
  auto described = [&](const std::string& key, const std::string& lastRelease = " 2 ", const std::string& fileName = "") {
    // Every block built here has the same digest ("a" × 64) and size 5, so the rows that use it
    // differ only in what they change.
    return FileBlock(key, lastRelease, " 1 ", fileName, {sha, "SIZE=5", "", ""});
  };
  // The publisher's machine: the folder of the blocks made here holds A.bin and B.bin; the
  // others name a folder it does not have.
  TempDir machine;
  const std::string here = machine / "sorgenti";
  std::filesystem::create_directories(here);
  // "A 1.0\n" is 6 bytes, the size madeHere must give for A to be accepted.
  WriteFile(here + "/A.bin", "A 1.0\n");
  WriteFile(here + "/B.bin", "B 1.0\n");
  std::string digestA, digestB;
  ASSERT_TRUE(FileSha256(here + "/A.bin", &digestA) && FileSha256(here + "/B.bin", &digestB));
  auto madeHere = [&](const std::string& key, const std::string& digest, const std::string& size) {
    // The block's folder line becomes `here`, so the tool can compare the stated digest and size
    // with the file there.
    return Replaced(FileBlock(key, " 2 ", " 1 ", "", {"SHA256=" + digest, "SIZE=" + size, "", ""}), "/build", here);
  };
  std::string cutShort = Header() + FileBlock("A");
  cutShort.resize(cutShort.size() - 8);
  std::string lowerCase = Header() + described("A") + described("B") + described("C");
  lowerCase.replace(lowerCase.find("[FILE]\r\nB"), 6, "[file]");
  std::string reservedLine = Header() + described("A");
  reservedLine.replace(reservedLine.find("zip\r\n\r\n"), 7, "zip\r\nnota del rilascio\r\n");
  // Written by hand: LF ends, blank lines between the blocks, numbers without the writer's
  // blanks, the size before the digest; the second file is at hand and is the one described.
  std::string byHand = Header("Lumadex", "3") + "\r\n \t\r\n" +
                       FileBlock("A", "2", "01", "", {"SIZE=5", sha, "", ""}) + "\r\n" + madeHere("B", digestB, "6");
  // Erasing the CR of each CR LF leaves only LF ends.
  for (size_t at; (at = byHand.find("\r\n")) != std::string::npos;) byHand.erase(at, 1);
  // Destinations that every installation refuses, in the second record and in the first.
  std::string climbing = Header() + described("A") + described("B");
  climbing.replace(climbing.find("@APP@", climbing.find("[FILE]\r\nB")), 5, "@APP@/sub/../../..");
  std::string steppingUp = Header() + described("A");
  steppingUp.replace(steppingUp.find("@APP@"), 5, "@APP@/plugins/../x");
  std::string absolute = Header() + described("A");
  absolute.replace(absolute.find("@APP@"), 5, "/opt/lumadex/lib/lumadex");
  // The installation's folder named twice, or in the middle of a destination, as a destination of
  // the installation's own that would hold the installation's path again.
  std::string doubled = Header() + described("A");
  doubled.replace(doubled.find("@APP@"), 5, "@APP@@APP@");
  std::string inTheMiddle = Header() + described("A");
  inTheMiddle.replace(inTheMiddle.find("@APP@"), 5, "@APP@/plugins/@SYS32@");
  std::string latin1Destination = Header() + described("A");
  latin1Destination.replace(latin1Destination.find("@APP@"), 5, "@APP@/\xff");
  // One installed file named by two blocks, whatever the spelling of their folders.
  auto twice = [&](const std::string& first, const std::string& second) {
    std::string text = Header() + described("A", " 2 ", "dup.txt") + described("B", " 2 ", "dup.txt");
    // B's destination is found after B's marker and A's by the first "@APP@" in the text, which
    // lies in A's block since the header holds none.
    text.replace(text.find("@APP@", text.find("[FILE]\r\nB")), 5, second);
    text.replace(text.find("@APP@"), 5, first);
    return text;
  };
  std::string dottedExtension = Header() + described("A");
  dottedExtension.replace(dottedExtension.find("\r\nzip\r\n"), 7, "\r\nzip.gz\r\n");
  const Row rows[] = {
      {"a note", "Appunti della riunione\r\nda rivedere\r\n",
       "non è una lista di aggiornamento: nessuna riga \"[UPD]\" ne apre l'intestazione; il file resta com'era"},
      {"an empty file", "", "non è una lista di aggiornamento"},
      {"a byte-order mark before the header", "\xEF\xBB\xBF" + Header() + FileBlock("A"),
       "non è una lista di aggiornamento: nessuna riga \"[UPD]\" ne apre l'intestazione (il file comincia con il "
       "segno dell'ordine dei byte, BOM"},
      {"a record under a lower-case marker", lowerCase, "riga 31 (\"[file]\")"},
      {"two headers", Header("Prima") + described("A") + Header(), "riga 3 (\"Prima\")"},
      {"text in a reserved line of the header", reservedLine, "riga 12 (\"nota del rilascio\")"},
      {"a line of a file block that no reader knows", FileBlock("A", " 2 ", " 1 ", "", {sha, "FIRMA=abc", "SIZE=5", ""}) + Header(),
       "riga 13 (\"FIRMA=abc\")"},
      {"words after a number", Header() + FileBlock("A", " 2 ", "1 eseguibile", "", {sha, "SIZE=5", "", ""}),
       "riga 20 (\"1 eseguibile\")"},
      // Where the reading stops, said in the publisher's words.
      {"a list that ends in a block's key", Header() + Lines({"[FILE]", "A"}),
       "la lista non si legge: finisce alla riga 17, dentro il blocco aperto alla riga 16"},
      {"a digest line without its digest", Header() + FileBlock("A", " 2 ", " 1 ", "", {"SHA256=", "SIZE=5", "", ""}),
       "la riga 27 (\"SHA256=\"): dopo SHA256= non ci sono le 64 cifre esadecimali minuscole dell'impronta"},
      {"a size that is no number", Header() + FileBlock("A", " 2 ", " 1 ", "", {sha, "SIZE=-1", "", ""}),
       "la riga 28 (\"SIZE=-1\"): dopo SIZE= non c'è la dimensione del file in byte"},
      {"a key given twice whatever its case", Header() + described("Lib") + described("LIB"),
       "la riga 32 (\"LIB\"): la chiave è già quella di un blocco prima"},
      {"a release that is no number", Header() + FileBlock("A", "tre"), "la riga 24 (\"tre\"): il rilascio non è un numero intero"},
      {"a control character", Header() + Lines({"[FILE]", "B", "b\x01.bin"}), "la riga 18 contiene un carattere di controllo"},
      {"a signer without code signing", Header() + FileBlock("A"), "non consente la firma del codice", "signer", "signer"},
      {"a key that cannot be read", Header() + FileBlock("A"), "nessuna chiave privata leggibile", "codesign", nullptr},
      {"another certificate's key", Header() + FileBlock("A"), "non è quella del certificato", "codesign", "signer"},
      {"an expired certificate", Header() + FileBlock("A"),
       "è scaduto: valeva " + ValidityPeriod(pki.CertPem("codesign-expired")) + ": ogni installazione rifiuterebbe",
       "codesign-expired", "codesign-expired"},
      {"a certificate not valid yet", Header() + FileBlock("A"),
       "non vale ancora: vale " + ValidityPeriod(pki.CertPem("codesign-future")) + ": ogni installazione rifiuterebbe",
       "codesign-future", "codesign-future"},
      {"a destination that climbs out of the installation", climbing,
       "la riga 36 (\"@APP@/sub/../../..\") porta B.bin fuori dalla cartella dell'installazione"},
      {"a destination that steps up and back in", steppingUp,
       "la riga 21 (\"@APP@/plugins/../x\"): la destinazione di A.bin contiene \"..\", che in una destinazione non è "
       "ammesso"},
      {"a destination that names the installation's folder twice", doubled,
       "la riga 21 (\"@APP@@APP@\"): una destinazione nomina @APP@ o @SYS32@ una volta sola, al suo inizio"},
      {"a destination that names the installation's folder in its middle", inTheMiddle,
       "la riga 21 (\"@APP@/plugins/@SYS32@\"): una destinazione nomina @APP@ o @SYS32@ una volta sola, al suo inizio"},
      {"a destination named by its absolute folder", absolute,
       "la riga 21 (\"/opt/lumadex/lib/lumadex\") porta A.bin fuori dalla cartella dell'installazione"},
      // What else every installation refuses of a list, each named by the line at fault.
      {"a block without its digest and size", Header() + described("A") + FileBlock("B"),
       "la riga 31 apre il blocco di B.bin, al quale manca l'impronta (SHA256=) o la dimensione (SIZE=) del file: "
       "ogni installazione rifiuterebbe la lista"},
      // Blocks whose digest and size lines are not there at all: the list's last block, which
      // ends before its four trailing lines or halfway through them, and a block before another,
      // which takes the next block's first lines for its own.
      {"a list cut short after a block's date", cutShort,
       "la riga 16 apre il blocco di A.bin, al quale manca l'impronta (SHA256=) o la dimensione (SIZE=) del file: "
       "ogni installazione rifiuterebbe la lista"},
      {"a last block without its digest and size lines",
       Header() + described("A") + FileBlock("B", " 2 ", " 1 ", "", {"", ""}),
       "la riga 31 apre il blocco di B.bin, al quale manca l'impronta (SHA256=) o la dimensione (SIZE=) del file: "
       "ogni installazione rifiuterebbe la lista"},
      {"a block without its digest and size lines before another",
       Header() + FileBlock("A", " 2 ", " 1 ", "", {"", ""}) + described("B"),
       "la riga 16 apre il blocco di A.bin, al quale manca l'impronta (SHA256=) o la dimensione (SIZE=) del file: "
       "ogni installazione rifiuterebbe la lista"},
      // A block whose folder is on this machine describes the file there, or is not signed.
      {"a size that the file at hand belies", Header() + madeHere("A", digestA, "0"),
       "la riga 28 dà a A.bin la dimensione di 0 byte, ma " + here + "/A.bin ne ha 6: "
       "ogni installazione rifiuterebbe il file scaricato"},
      {"a digest that the file at hand belies", Header() + madeHere("A", digestB, "6"),
       "la riga 27 dà a A.bin l'impronta " + digestB + ", ma quella di " + here + "/A.bin è " + digestA +
           ": ogni installazione rifiuterebbe il file scaricato"},
      {"a file missing from its folder at hand", Header() + madeHere("A", digestA, "6") + madeHere("C", digestA, "6"),
       "la riga 33 nomina C.bin, ma " + here + "/C.bin non c'è o non si legge"},
      {"a file name that is not UTF-8", Header() + described("A", " 2 ", "caff\xe8.bin"),
       "la riga 18: il nome del file non è un nome semplice in UTF-8"},
      {"a destination that is not UTF-8", latin1Destination, "la riga 21: la destinazione di A.bin non è in UTF-8"},
      {"a release above the list's service pack", Header() + described("A", " 4 "),
       "la riga 24 pone il rilascio di A.bin a 4, oltre il service pack 3 della lista"},
      {"an extension of other than letters and digits", dottedExtension,
       "la riga 11: l'estensione delle copie scaricate non è di sole lettere e cifre"},
      {"a signer whose key usage lacks digitalSignature", Header() + described("A"),
       "l'uso della chiave (keyUsage) del certificato di " + pki.CertPem("codesign-encipher") +
           " non comprende digitalSignature: ogni installazione rifiuterebbe la lista",
       "codesign-encipher", "codesign-encipher"},
      {"one file installed by two blocks", twice("@APP@", "@APP@/"),
       "la riga 36 (\"@APP@/\") installa dup.txt dove lo installa già la riga 21 (\"@APP@\"): due blocchi per un "
       "solo file dell'installazione"},
      {"one file installed by two blocks through doubled slashes and dot steps", twice("@APP@//x/", "@SYS32@\\.\\x"),
       "la riga 36 (\"@SYS32@\\.\\x\") installa dup.txt dove lo installa già la riga 21 (\"@APP@//x/\")"},
      {"a list written by hand", byHand, ""},
  };
  // Words of the reader's English, which the installations' log keeps; the publisher's refusals
  // are Italian from end to end.
  const std::regex english(R"(\b(line|the|not|no|of|ends|inside|usable|given|twice|than|whole|character|)"
                           R"(readable|larger|above|outside|digest|size|number|error)\b)");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row gets its own folder, so the file listing of one row cannot see another row's files.
    TempDir dir;
    const std::string list = dir / "app.upd";
    // Blocks still naming "/build" are pointed at a folder the machine lacks, so only madeHere
    // blocks are checked against files at hand.
    const std::string text = Replaced(row.text, "/build", machine / "altrove");
    WriteFile(list, text);
    // A file of the publisher's own, beside the list, under a name the tool might have used.
    WriteFile(list + ".canonical", "del publisher");
    std::string key = row.key ? pki.KeyPem(row.key) : dir / "chiave-assente.pem";
    QProcess tool;
    tool.start(UPDPUBLISH_PATH, {QString::fromStdString(list), QString::fromStdString(pki.CertPem(row.cert)),
                                 QString::fromStdString(key)});
    // The timeout is 60 seconds scaled by TimeScale(), and a run that does not finish in time
    // fails the row.
    ASSERT_TRUE(tool.waitForFinished(60000 * lumadex::testsupport::TimeScale()));
    const std::string errors = tool.readAllStandardError().toStdString();
    EXPECT_EQ(ReadFile(list + ".canonical"), "del publisher");
    if (!row.why.empty()) {
      EXPECT_EQ(tool.exitCode(), 1);
      EXPECT_NE(errors.find(row.why), std::string::npos) << errors;
      EXPECT_NE(errors.find("il file resta com'era"), std::string::npos) << errors;
      std::string words = errors;
      // The paths are removed before the search for English words, because folder and file names
      // may hold such words.
      for (const std::string& path : {list, pki.CertPem(row.cert), key, here})
        for (size_t at; (at = words.find(path)) != std::string::npos;) words.erase(at, path.size());
      EXPECT_FALSE(std::regex_search(words, english)) << errors;
      // On refusal the list keeps its bytes, and no file is added beside it.
      EXPECT_EQ(ReadFile(list), text);
      EXPECT_EQ(NamesUnder(dir.path), (std::set<std::string>{"app.upd", "app.upd.canonical"}));
      continue;
    }
    EXPECT_EQ(tool.exitCode(), 0) << errors;
    // On success the only new file is the signature "app.upd.p7s".
    EXPECT_EQ(NamesUnder(dir.path), (std::set<std::string>{"app.upd", "app.upd.canonical", "app.upd.p7s"}));
    updMaincls published;
    ASSERT_TRUE(published.ReadUPDFile(list));
    ASSERT_EQ(published.DefaultFiles().Count(), 2u);
    const updFilecls& a = *published.DefaultFiles().Item(1);
    // The hand-written "01" comes back as type 1, and the size and digest come back as described.
    EXPECT_EQ(a.FileType, 1);
    EXPECT_EQ(a.Size, 5u);
    EXPECT_EQ(a.Sha256, std::string(64, 'a'));
    EXPECT_EQ(published.DefaultFiles().Item(2)->Key, "B");
    std::string why;
    // The signature written by the tool must verify against the test PKI's CA.
    EXPECT_TRUE(VerifyListSignature(published, ReadFile(list + SIGNATURE_SUFFIX), pki.CertPem("ca"), &why)) << why;
  }
}

TEST(UpdPublish, TheReadmeCommandChecksAPublishedListWhereverItsFilesAreFetchedFrom) {
  // The README's block, run as an auditor runs it: in a folder that holds the list, its
  // signature and the installations' trust file.
  const std::string readme = ReadFile(LUMADEX_SOURCE_DIR "/README.md");
  // The block's code begins after "\n```sh\n", which is 7 characters, hence `begin += 7`.
  size_t begin = readme.find("\n```sh\n");
  ASSERT_NE(begin, std::string::npos) << "no sh block in the README";
  begin += 7;
  // The +1 keeps the line feed before the closing fence, so the command ends with a newline.
  const std::string command = readme.substr(begin, readme.find("\n```\n", begin) + 1 - begin);
  const auto& pki = lumadex::testsupport::SharedTestPki();
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> change;  // of the published list
    const char* trusted;                                     // the kind of the test PKI in UpdTrust.pem
    bool verified;
  };
  const Case cases[] = {
      {"as published", nullptr, "ca", true},
      {"trusting the publisher's own certificate", nullptr, "codesign", true},
      {"copied by a mirror that fetches its files elsewhere",
       [](const std::string& text) {
         return Replaced(Replaced(text, "https://upd.example", "http://127.0.0.1:8080/specchio"), "/srv/upd", "/var/specchio");
       },
       "ca", true},
      {"with another size", [](const std::string& text) { return Replaced(text, "SIZE=5", "SIZE=6"); }, "ca", false},
      {"with another destination", [](const std::string& text) { return Replaced(text, "@APP@", "@APP@/bin"); }, "ca", false},
      {"trusting another publisher", nullptr, "signer", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // The file's folder is not on this machine: the list is signed as it says.
    const std::string block = FileBlock("A", " 2 ", " 1 ", "", {"SHA256=" + std::string(64, 'a'), "SIZE=5", "", ""});
    WriteFile(dir / "lumadex.upd", Header() + Replaced(block, "/build", dir / "altrove"));
    std::string error;
    ASSERT_TRUE(PublishList(dir / "lumadex.upd", pki.CertPem("codesign"), pki.KeyPem("codesign"), &error)) << error;
    // The change is made after signing, so the signature covers the list as it was published.
    if (c.change) WriteFile(dir / "lumadex.upd", c.change(ReadFile(dir / "lumadex.upd")));
    // UpdTrust.pem holds the certificate of the chosen kind: the CA, the signer itself, or another
    // publisher.
    std::filesystem::copy_file(pki.CertPem(c.trusted), dir / "UpdTrust.pem");
    QProcess shell;
    shell.setWorkingDirectory(QString::fromStdString(dir.path));
    shell.start("bash", {"-c", QString::fromStdString(command)});
    ASSERT_TRUE(shell.waitForFinished(60000 * lumadex::testsupport::TimeScale()));
    const std::string said = shell.readAllStandardError().toStdString();
    // A run counts as verified only if bash exits normally with code 0 and "Verification
    // successful" appears on standard error. The mirror case, which changes only the location and
    // folder lines, must still verify, while a changed size or destination must not.
    EXPECT_EQ(shell.exitStatus() == QProcess::NormalExit && shell.exitCode() == 0, c.verified) << said;
    EXPECT_EQ(said.find("Verification successful") != std::string::npos, c.verified) << said;
  }
}
