// The report loader: the items, icons and rows of real reports from the staged library, the
// edge cases of the reading, and reports that must not be read at all.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QStringList>

#include "VtrSecurityWrapper.h"
#include "clientkit/core/ReportLoader.h"
#include "testing/Files.h"
#include "testing/ProcessEnvironment.h"
#include "testing/StagedLibrary.h"
#include "testing/TestPki.h"

using namespace clientkit;

namespace {

// A tree control as plain data: item 1 is the first inserted; the document icon is image 40.
class TreeModel : public ReportTree {
 public:
  struct Item {
    ReportItem parent = ROOT_ITEM;
    QString text;
    int image = -1;
    quintptr data = 0;
  };
  std::vector<Item> items{Item{}};  // index 0 stands for the root
  std::vector<QString> iconPaths;

  ReportItem InsertItem(ReportItem parent, const QString& text, int image) override {
    items.push_back({parent, text, image, 0});
    return items.size() - 1;
  }
  QString ItemText(ReportItem item) const override { return items[item].text; }
  void SetItemText(ReportItem item, const QString& text) override { items[item].text = text; }
  int ItemImage(ReportItem item) const override { return items[item].image; }
  void SetItemImage(ReportItem item, int image) override { items[item].image = image; }
  quintptr ItemData(ReportItem item) const override { return items[item].data; }
  void SetItemData(ReportItem item, quintptr data) override { items[item].data = data; }
  int AddDocumentIcon(const QString& path) override {
    iconPaths.push_back(path);
    return 40;
  }

  // The first item whose text starts with prefix; 0 when none.
  ReportItem Find(const QString& prefix) const {
    for (size_t i = 1; i < items.size(); ++i)
      if (items[i].text.startsWith(prefix)) return i;
    return 0;
  }
  // The rows of an item as "name=value".
  QStringList Rows(const CXMLTreeLoader& loader, ReportItem item) const {
    StrutturaDati* rows = nullptr;
    loader.GetDetails(items[item].data, rows);
    QStringList out;
    for (int i = 0; rows && i < rows->count; ++i) out << rows->names[i] + "=" + rows->values[i];
    return out;
  }
};

struct Filled {
  TreeModel tree;
  std::unique_ptr<CXMLTreeLoader> loader;
  int result = 0;
};

std::unique_ptr<Filled> Fill(const QString& report, const QString& document = "/d/contratto.pdf") {
  auto filled = std::make_unique<Filled>();
  filled->loader = std::make_unique<CXMLTreeLoader>(report, 10, document);
  filled->result = filled->loader->FillTree(filled->tree);
  return filled;
}

TEST(ReportLoader, PlainDocumentFragment) {
  auto f = Fill(R"(<PKCS7DATA icon="IDIP7DATA2" label="contratto.pdf" status="0" level="1">)"
                R"(<STATUS label="Codice errore">0</STATUS><LENGTH label="dimensione in bytes">1234</LENGTH>)"
                R"(</PKCS7DATA>)");
  ASSERT_EQ(f->result, 0);
  ASSERT_EQ(f->tree.items.size(), 2u);  // STATUS and LENGTH give no item
  EXPECT_EQ(f->tree.items[1].image, 40);
  EXPECT_EQ(f->tree.iconPaths, std::vector<QString>{"/d/contratto.pdf"});
  EXPECT_EQ(f->tree.items[1].text, "contratto.pdf : dimensione 1234");
  EXPECT_EQ(f->tree.Rows(*f->loader, 1),
            (QStringList{"Livello=1", "Codice errore=Ok", "dimensione in bytes=1234"}));
}

TEST(ReportLoader, SignerLabelsRowsAndCodes) {
  auto f = Fill(R"(<SIGNERS icon="IDISIGNERS" label="Firmatari" status="2">)"
                R"(<SIGNER icon="IDISIGNER" label="Firmatario n.2:jan.rossi" status="1" level="0" index="1">)"
                R"(<CODE label="Codice errore">22026</CODE><NOTE label="Nota">testo</NOTE>)"
                R"(<CERT icon="IDICERT" label="Certificato" status="0"><ACCREDIT label="Accreditamento">2</ACCREDIT></CERT>)"
                R"(<BAD icon="IDISIGNER" label="Stato strano" status="abc"/>)"
                R"(</SIGNER></SIGNERS>)");
  ASSERT_EQ(f->result, 0);
  const ReportItem signer = f->tree.Find("Firmatario");
  ASSERT_NE(signer, 0u);
  EXPECT_EQ(f->tree.items[signer].text, "Firmatario 2:jan.rossi : Codice errore 22026");
  EXPECT_EQ(f->tree.items[signer].image, 8);
  EXPECT_EQ(f->tree.items[signer].parent, f->tree.Find("Firmatari"));
  EXPECT_EQ(f->tree.items[f->tree.Find("Firmatari")].image, 6);
  EXPECT_EQ(f->tree.Rows(*f->loader, signer),
            (QStringList{"Indice=1", "Livello=0", "Codice errore=22026", "Nota=testo"}));
  EXPECT_EQ(f->tree.items[f->tree.Find("Certificato")].image, 11);  // accredited: 0 becomes 11
  EXPECT_EQ(f->tree.items[f->tree.Find("Stato strano")].image, 7);  // "abc" reads as 0
}

TEST(ReportLoader, RowLimitAndIconTable) {
  QString report = R"(<DOC icon="IDIP7DATA" label="doc" status="0">)";
  for (int i = 0; i < 21; ++i) report += QString(R"(<R label="riga %1">%1</R>)").arg(i);
  auto f = Fill(report + "</DOC>");
  EXPECT_EQ(f->tree.Rows(*f->loader, 1).size(), 20);
  EXPECT_EQ(f->tree.Rows(*f->loader, 1).last(), "riga 19=19");

  struct Row {
    const char* icon;
    const char* element;
    int status;
    int image;
  } rows[] = {{"", "X", -1, 3},           {"IDIXMLDOC", "X", 0, 31},      {"IDIXMLDOC", "X", 7, 32},
              {"IDIXSLLIST", "X", 0, 39}, {"IDIXSLDOC", "X", 2, 36},      {"IDICHAIN", "X", -1, 17},
              {"IDITSTAMP", "X", 1, 15},  {"IDIP7DATA", "X", 2, 21},      {"IDICERT", "PKCS7SIGNATURE", 1, 19},
              {"IDIP7CRYPT", "PKCS7ENCODE", -1, 3}, {"IDIP7SIGN", "CHAINCERT", 2, 26}, {"IDICERT", "SIGNERCERT", -1, 1},
              {"IDICERT", "SIGNERCERT", 5, 3}, {"IDICOUNTERSIGNERS", "X", 0, 27}, {"IDICOUNTERSIGNER", "X", 2, 25},
              {"IDISIGNER", "X", 9, 3},   {"idisigner", "X", 0, 3},       {"IDIP7DATA2", "X", 0, 40}};
  TreeModel tree;
  for (const Row& row : rows)
    EXPECT_EQ(f->loader->GetIconIndex(tree, row.icon, row.element, row.status), row.image)
        << row.icon << " " << row.element << " " << row.status;
}

TEST(ReportLoader, RefusedReportsFillNothing) {
  QString deep;
  for (int i = 0; i < 300; ++i) deep += R"(<N icon="IDIP7DATA" label="n">)";
  for (int i = 0; i < 300; ++i) deep += "</N>";
  const QString rows[] = {
      "<PKCS7DATA label=\"x\" status=\"0\"",  // not well formed
      "",
      "<!DOCTYPE r [<!ENTITY e \"espanso\">]><R icon=\"IDIP7DATA\" label=\"&e;\" status=\"0\"/>",
      "<!DOCTYPE r SYSTEM \"http://127.0.0.1:9/r.dtd\"><R icon=\"IDIP7DATA\" label=\"x\"/>",
      deep,
  };
  for (const QString& report : rows) {
    auto f = Fill(report);
    EXPECT_FALSE(f->loader->IsLoaded()) << report.left(60).toStdString();
    EXPECT_EQ(f->result, -1);
    EXPECT_EQ(f->tree.items.size(), 1u);
  }
}

// Reports written by the staged library for envelopes made with openssl cms.
class LibraryReportTest : public lumadex::testsupport::StagedLibraryTest {
 protected:
  void SetUp() override {
    lumadex::testsupport::UseOwnUserFolders(dir.path);
    // The report's labels, as the installation ships them.
    setenv("LUMADEX_LOCRES_FILE", LUMADEX_SOURCE_DIR "/library/core/resources/VtrCoreLocRes.cfg", 1);
    ASSERT_TRUE(library.Load());
    library.UnloadWhenDone();
    ASSERT_EQ(Fn<decltype(&InitSecurityWrapper)>("InitSecurityWrapper")(), 1);
  }
  QString Open(const std::string& in, const std::string& out, int* result) {
    char* xml = nullptr;
    *result = Fn<decltype(&Pkcs7OpenFile)>("Pkcs7OpenFile")(in.c_str(), out.c_str(), 0, &xml);
    const QString report = QString::fromUtf8(xml ? xml : "");
    if (xml) Fn<decltype(&SafeDeleteCharArray)>("SafeDeleteCharArray")(xml);
    return report;
  }
  // An envelope of a short text at content, signed with openssl by the PKI's two signers.
  void SignTwice(const std::string& content, const std::string& envelope) {
    const auto& pki = lumadex::testsupport::SharedTestPki();
    lumadex::testsupport::WriteFile(content, "Contenuto firmato da due firmatari");
    int status = 0;
    lumadex::testsupport::RunTool({"openssl", "cms", "-sign", "-binary", "-nodetach", "-outform", "DER", "-in",
                                   content, "-signer", pki.CertPem("signer"), "-inkey", pki.KeyPem("signer"),
                                   "-signer", pki.CertPem("qualified"), "-inkey", pki.KeyPem("qualified"), "-out",
                                   envelope},
                                  &status);
    ASSERT_EQ(status, 0);
  }
};

TEST_F(LibraryReportTest, SignedAndPlainFiles) {
  const std::string content = dir / "contratto.txt";
  ASSERT_NO_FATAL_FAILURE(SignTwice(content, dir / "contratto.txt.p7m"));
  int result = 0;
  const QString report = Open(dir / "contratto.txt.p7m", dir / "aperto.txt", &result);
  ASSERT_FALSE(report.isEmpty()) << result;

  auto f = Fill(report, QString::fromStdString(content));
  ASSERT_EQ(f->result, 0) << report.toStdString();
  const ReportItem top = 1;
  EXPECT_EQ(f->tree.items[top].parent, ROOT_ITEM);
  EXPECT_TRUE(f->tree.items[top].image >= 18 && f->tree.items[top].image <= 20) << f->tree.items[top].image;

  // Both signers, numbered without "n.", under the signers' item, with their index rows.
  const ReportItem signers = f->tree.Find("Firmatari");
  ASSERT_NE(signers, 0u) << report.toStdString();
  int signerItems = 0;
  for (size_t i = 1; i < f->tree.items.size(); ++i) {
    const auto& item = f->tree.items[i];
    if (!item.text.startsWith("Firmatario ")) continue;
    ++signerItems;
    EXPECT_FALSE(item.text.contains("n.")) << item.text.toStdString();
    EXPECT_EQ(item.parent, signers);
    EXPECT_TRUE(item.image >= 7 && item.image <= 9);
    const QStringList rows = f->tree.Rows(*f->loader, i);
    ASSERT_FALSE(rows.isEmpty());
    EXPECT_TRUE(rows[0].startsWith("Indice=")) << rows.join("|").toStdString();
  }
  EXPECT_EQ(signerItems, 2);

  // The certificate rows carry base64 DER; the status rows of the library are read as status
  // rows: a failed check shows in the item's text.
  int certificateRows = 0;
  bool statusAppended = false;
  for (size_t i = 1; i < f->tree.items.size(); ++i) {
    StrutturaDati* rows = nullptr;
    f->loader->GetDetails(f->tree.items[i].data, rows);
    for (int r = 0; rows && r < rows->count; ++r) {
      if (IsCertificateRow(rows->names[r])) {
        ++certificateRows;
        EXPECT_TRUE(rows->values[r].startsWith("MII")) << rows->values[r].left(20).toStdString();
      }
      if (rows->names[r] == "Esito" && StatusRowCode(rows->values[r]) != 0)
        statusAppended = statusAppended || f->tree.items[i].text.contains(" : Esito ");
    }
  }
  EXPECT_GE(certificateRows, 2);
  if (result != 0) {
    EXPECT_TRUE(statusAppended) << report.toStdString();
  }

  // The content's length row shows in its item's text.
  EXPECT_NE(f->tree.Find("Dati  : dimensione 34"), 0u) << report.toStdString();

  // A plain file: its code in the item's text.
  const QString plain = Open(content, dir / "uscita.txt", &result);
  EXPECT_EQ(result, 20102);
  auto p = Fill(plain, QString::fromStdString(content));
  ASSERT_EQ(p->result, 0) << plain.toStdString();
  EXPECT_TRUE(p->tree.items[1].text.endsWith(" : Esito 20102 Errore file non PKCS7")) << plain.toStdString();
  EXPECT_EQ(p->tree.items[1].image, 21);
}

// What the last word of a run takes from a report: the document fails when a signature or its
// content is wrong, not when the only fault is a certificate that no engine checked.
TEST_F(LibraryReportTest, DocumentFailureOfTwoSignersAsTheTreeDrawsIt) {
  ASSERT_NO_FATAL_FAILURE(SignTwice(dir / "contratto.txt", dir / "sound.p7m"));
  // The envelope ends with the second signer's signature.
  std::string forged = lumadex::testsupport::ReadFile(dir / "sound.p7m");
  forged.back() ^= 0x01;
  lumadex::testsupport::WriteFile(dir / "forged.p7m", forged);
  // Content both signatures cover: the document fails with the code of several signers.
  std::string altered = lumadex::testsupport::ReadFile(dir / "sound.p7m");
  altered[altered.find("due firmatari")] = 'D';
  lumadex::testsupport::WriteFile(dir / "altered.p7m", altered);

  const struct {
    const char* envelope;
    std::optional<long> failure;
  } rows[] = {{"sound.p7m", std::nullopt}, {"forged.p7m", 20121}, {"altered.p7m", 20121}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.envelope);
    int result = 0;
    const QString report = Open(dir / row.envelope, dir / "aperto.txt", &result);
    ASSERT_FALSE(report.isEmpty()) << result;
    EXPECT_EQ(DocumentFailure(report), row.failure) << result << " " << report.toStdString();
  }
  EXPECT_EQ(DocumentFailure(QStringLiteral("<non chiuso")), std::nullopt);
}

}  // namespace
