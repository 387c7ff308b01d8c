// The client records: what Clear removes (and what it must leave alone), copies and baskets.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "clientkit/core/BasketStruct.h"
#include "clientkit/core/ClientTempFiles.h"
#include "clientkit/core/DocumentStruct.h"
#include "clientkit/core/StrutturaDati.h"
#include "testing/Files.h"
#include "testing/ProcessEnvironment.h"
#include "testing/TempDir.h"

using namespace clientkit;
using lumadex::testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {
// Converts std::string paths to QString for the client API.
QString Q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

TEST(DocumentStruct, ClearRemovesOwnedFilesAndResetsFields) {
  TempDir dir;
  // User folders are redirected into dir, so the client temporary folder is created inside this
  // test's directory.
  lumadex::testsupport::UseOwnUserFolders(dir.path);
  ASSERT_TRUE(CreateClientTempFolder());
  const std::string temp = ClientTempFolder().toStdString();

  DocumentStruct doc;
  // A new record starts at 0 here, while Clear sets these fields to -1.
  EXPECT_EQ(doc.signMode, 0);
  EXPECT_EQ(doc.detached, 0);
  WriteFile(temp + "/a.pdf", "a");
  fs::create_directories(temp + "/cartella/sotto");
  WriteFile(temp + "/cartella/sotto/b.txt", "b");
  WriteFile(dir / "shown.pdf", "s");
  // gone.pdf is listed but never created, yet Clear must still remove the other entries. cartella
  // goes with its nested contents.
  doc.tempFiles = {Q(temp + "/a.pdf"), Q(temp + "/gone.pdf"), Q(temp + "/cartella")};
  doc.path = Q(dir / "shown.pdf");
  // With deleteOnClear set, Clear also deletes doc.path, which lies outside the temporary folder.
  doc.deleteOnClear = true;
  doc.signerNames = {"Mario"};
  doc.Clear();

  EXPECT_FALSE(fs::exists(temp + "/a.pdf"));
  EXPECT_FALSE(fs::exists(temp + "/cartella"));
  EXPECT_FALSE(fs::exists(dir / "shown.pdf"));
  EXPECT_TRUE(doc.tempFiles.isEmpty());
  EXPECT_TRUE(doc.signerNames.isEmpty());
  for (int value : {int(doc.signMode), int(doc.reserved), doc.operation, doc.listIndex, doc.encoding, doc.kind,
                    doc.detached})
    EXPECT_EQ(value, -1);
}

// Restoring a protected folder beside the input lists the user's own folder; Clear must not take
// it, nor follow a link out of the temporary folder.
TEST(DocumentStruct, ClearLeavesUserFoldersAndLinkTargets) {
  TempDir dir;
  lumadex::testsupport::UseOwnUserFolders(dir.path);
  ASSERT_TRUE(CreateClientTempFolder());
  const std::string temp = ClientTempFolder().toStdString();
  fs::create_directories(dir / "restored");
  WriteFile(dir / "restored/contratto.pdf", "c");
  WriteFile(dir / "target.txt", "t");
  // Both links sit inside the temporary folder and point outside it.
  fs::create_symlink(dir / "target.txt", temp + "/link.txt");
  fs::create_directory_symlink(dir / "restored", temp + "/linkdir");

  DocumentStruct doc;
  doc.tempFiles = {Q(dir / "restored"), Q(temp + "/link.txt"), Q(temp + "/linkdir")};
  doc.Clear();
  EXPECT_TRUE(fs::exists(dir / "restored/contratto.pdf"));
  EXPECT_TRUE(fs::exists(dir / "target.txt"));
  // symlink_status checks the link itself, which must be gone while its target above survives.
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp + "/link.txt")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp + "/linkdir")));
}

TEST(DocumentStruct, CopyFromAppendsLists) {
  DocumentStruct a, b;
  a.tempFiles = {"1", "2"};
  b.tempFiles = {"3"};
  b.counterSignIndexes = {4};
  b.report = "<r/>";
  b.signMode = 2;
  // CopyFrom appends b's tempFiles to a's ({"1","2"} plus {"3"}), while counterSignIndexes, report
  // and signMode end up equal to b's.
  a.CopyFrom(b);
  EXPECT_EQ(a.tempFiles, (QStringList{"1", "2", "3"}));
  EXPECT_EQ(a.counterSignIndexes, QList<int32_t>{4});
  EXPECT_EQ(a.report, "<r/>");
  EXPECT_EQ(a.signMode, 2);
}

TEST(BasketStruct, TypesSelectionAndReset) {
  BasketStruct basket;
  bool all = false;
  // An empty basket reports true for AllOfType.
  EXPECT_TRUE(basket.AllOfType(1, all));
  for (int type : {1, 1, 2}) {
    auto element = std::make_unique<ElementStruct>();
    element->type = type;
    element->content = "dati";
    basket.elements.push_back(std::move(element));
  }
  // With types 1, 1 and 2 the answer is false and all stays false.
  EXPECT_FALSE(basket.AllOfType(1, all));
  EXPECT_FALSE(all);

  // Only element 1 is selected. Searching from -1 finds index 1, and searching again from 1 finds
  // nothing.
  basket.elements[1]->status = 1;
  int position = -1;
  ElementStruct* element = nullptr;
  ASSERT_TRUE(basket.GetNextSelected(position, element));
  EXPECT_EQ(position, 1);
  EXPECT_FALSE(basket.GetNextSelected(position, element));
  basket.SelectAll();
  position = -1;
  ASSERT_TRUE(basket.GetNextSelected(position, element));
  EXPECT_EQ(position, 0);

  basket.nDoc = 3;
  basket.format = 1;
  // Reset empties elements, sets nDoc to 0 and sets format to -1.
  basket.Reset();
  EXPECT_TRUE(basket.elements.empty());
  EXPECT_EQ(basket.nDoc, 0);
  EXPECT_EQ(basket.format, -1);
}

TEST(StrutturaDati, KeepsTwentyRowsAndLooksUpByName) {
  StrutturaDati rows;
  // Twenty-one rows are added but count stops at 20, so Value returns a null string for r20.
  for (int i = 0; i < 21; ++i) rows.AddRow(QString("r%1").arg(i), QString::number(i));
  EXPECT_EQ(rows.count, 20);
  EXPECT_EQ(rows.Value("r19"), "19");
  EXPECT_TRUE(rows.Value("r20").isNull());
  // "Certificato verificato" is rejected although it starts like "Certificato", so the match is
  // not a plain prefix test.
  for (const char* name : {"Cert.", "Certificato", "Certificato Firmatario"}) EXPECT_TRUE(IsCertificateRow(name));
  EXPECT_FALSE(IsCertificateRow("Certificato verificato"));
}
