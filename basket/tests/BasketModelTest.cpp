// The basket's answers by its situation, with a host whose checks and signing runs the test
// scripts; the frame's rectangle; the command line and registration, which need no bus.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "basket/BasketModel.h"
#include "basket/BasketNames.h"
#include "basket/FrameGeometry.h"
#include "basket/Registration.h"
#include "testing/TempDir.h"

namespace {

using namespace batchor;

// Stands in for the host: each check answers from a queue, and each signing run ends in a state
// the test chooses.
struct ScriptedHost : BasketHost {
  struct Check {
    int code = 0;
    int kind = 0;
  };
  // A default Check has code 0 and kind 0, so a document checked after the queue is empty is
  // accepted as kind 0.
  std::deque<Check> checks;  // kind 0, accepted, when used up
  int endState = BasketModel::SIGNED_STATE;
  int opened = 0, runs = 0;
  std::function<void()> duringRun;

  void Opening() override { ++opened; }
  // Takes the front of the queue: its kind goes into checked and its code is the answer.
  int CheckDocument(const QByteArray&, int, CheckedDocument& checked) override {
    Check c;
    if (!checks.empty()) {
      c = checks.front();
      checks.pop_front();
    }
    checked.kind = c.kind;
    return c.code;
  }
  // Calls duringRun first, so a test can call the model while a run is going on; an endState other
  // than SIGNED_STATE returns at once with no results. Otherwise each element gets one pending
  // result: for docType 2 an output path (input + ".p7m"), else signed bytes "MIIB" + content, or
  // MAX_SIGNED_BYTES + 1 bytes for the content "huge".
  int RunSigning(clientkit::BasketStruct& basket) override {
    ++runs;
    if (duringRun) duringRun();
    if (endState != BasketModel::SIGNED_STATE) return endState;
    for (auto& e : basket.elements) {
      e->status = 1;
      if (basket.docType == 2) e->outputPath = e->inputPath + ".p7m";
      else e->signedData = e->content == "huge" ? QByteArray(MAX_SIGNED_BYTES + 1, 'y') : "MIIB" + e->content;
      ++basket.pendingResults;
    }
    return BasketModel::SIGNED_STATE;
  }
};

class BasketModelTest : public ::testing::Test {
 protected:
  // Declared before model, so it is built first and model's reference to it is valid.
  ScriptedHost host;
  BasketModel model{host};

  // The helper's order (nDoc, docType, signType, opType, preview, format) is the field order of
  // the options braced below.
  int Open(int nDoc, int docType = 2, int signType = 0, int opType = 0, int preview = 0, int format = 1) {
    return model.Open({nDoc, docType, signType, opType, preview, format});
  }
  // The index comes before the extension here, unlike in model.Write.
  int Write(const QByteArray& content, const QString& index = "0", const QString& ext = ".txt") {
    return model.Write(content, ext, "nome", index);
  }
  int Read(QByteArray* content = nullptr, QString* index = nullptr) {
    QByteArray c;
    QString i;
    const int code = model.Read(c, i);
    if (content) *content = c;
    if (index) *index = i;
    return code;
  }
};

TEST_F(BasketModelTest, OpenChecksEachArgumentBeforeTheBasketAndStillMakesTheWindow) {
  struct Row {
    BasketOptions options;
    int code;
  };
  // Each of the first six rows has exactly one bad field (signType 2, opType 8, nDoc 0, docType 3,
  // preview 2, format 4); the last row is all valid.
  const Row rows[] = {
      {{1, 2, 2, 0, 1, 1}, BAD_ARGUMENT},  {{1, 2, 0, 8, 1, 1}, BAD_ARGUMENT}, {{0, 2, 0, 0, 1, 1}, BAD_ARGUMENT},
      {{1, 3, 0, 0, 1, 1}, BAD_ARGUMENT},  {{1, 2, 0, 0, 2, 1}, BAD_ARGUMENT}, {{1, 2, 0, 0, 1, 4}, BAD_ARGUMENT},
      {{1, 1, 1, 7, 0, 3}, BASKET_OK},
  };
  for (const Row& row : rows) EXPECT_EQ(model.Open(row.options), row.code) << row.options.nDoc << row.options.format;
  // Seven calls and seven openings: the host's Opening runs on refused calls as well.
  EXPECT_EQ(host.opened, 7);  // the first, refused, call made it already
  // Open: a bad argument still answers 6005, a good one 6016.
  EXPECT_EQ(Open(0), BAD_ARGUMENT);
  // Once a basket is open, a bad argument (Open(0)) is still answered as such, and only a good one
  // meets ALREADY_OPEN.
  EXPECT_EQ(Open(1), ALREADY_OPEN);
}

TEST_F(BasketModelTest, AnswersOfEverySituationOfTheBasket) {
  // No basket.
  EXPECT_EQ(Write("/d/a.txt"), NOT_EXPECTED);
  // With no basket, a read reports documents still missing and a close succeeds.
  EXPECT_EQ(Read(), NOT_COMPLETE);
  EXPECT_EQ(model.Close(), BASKET_OK);
  // Open, documents still expected: a read signs nothing.
  ASSERT_EQ(Open(3), BASKET_OK);
  EXPECT_EQ(Write("/d/a.txt", "0"), BASKET_OK);
  EXPECT_EQ(Write("/d/b.txt", "1"), BASKET_OK);
  EXPECT_EQ(Read(), NOT_COMPLETE);
  EXPECT_EQ(host.runs, 0);
  EXPECT_EQ(Open(1), ALREADY_OPEN);
  // Complete: no more documents; the first read signs.
  EXPECT_EQ(Write("/d/c.txt", "2"), BASKET_OK);
  // A fourth document, beyond nDoc 3, is not expected.
  EXPECT_EQ(Write("/d/d.txt"), NOT_EXPECTED);
  QByteArray content;
  QString index;
  EXPECT_EQ(Read(&content, &index), MORE_FOLLOW);
  // Twelve characters of "/d/a.txt.p7m" plus the NUL make 13 bytes.
  EXPECT_EQ(content, QByteArray("/d/a.txt.p7m\0", 13));  // the NUL counted in the length
  EXPECT_EQ(index, "0");
  EXPECT_EQ(Read(&content, &index), MORE_FOLLOW);
  EXPECT_EQ(index, "1");
  EXPECT_EQ(Read(&content, &index), LAST_ONE);
  EXPECT_EQ(index, "2");
  // Once every result has been read, further reads keep answering LAST_ONE with empty content and
  // index.
  EXPECT_EQ(Read(&content, &index), LAST_ONE);
  EXPECT_TRUE(content.isEmpty());
  EXPECT_TRUE(index.isEmpty());
  // The three reads took their results from one signing run.
  EXPECT_EQ(host.runs, 1);
  // Signed: still no new basket until it is closed.
  EXPECT_EQ(Open(1), ALREADY_OPEN);
  EXPECT_EQ(Write("/d/e.txt"), NOT_EXPECTED);
  EXPECT_EQ(model.Close(), BASKET_OK);
  EXPECT_EQ(Open(1), BASKET_OK);
}

TEST_F(BasketModelTest, StoppedAndCancelledRunsAnswerTheirCodeUntilClosed) {
  for (const auto& [state, code] : {std::pair{int(BasketModel::STOPPED_STATE), int(STOPPED)},
                                    std::pair{int(BasketModel::CANCELLED_STATE), int(CANCELLED)}}) {
    host.endState = state;
    // Preview is 1 here.
    ASSERT_EQ(Open(1, 2, 0, 0, 1), BASKET_OK);
    ASSERT_EQ(Write("/d/a.txt"), BASKET_OK);
    QByteArray content;
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(Read(&content), code);
      EXPECT_TRUE(content.isEmpty());
    }
    // A stopped or cancelled run leaves no elements behind.
    EXPECT_TRUE(model.Basket().elements.empty());
    EXPECT_EQ(Open(1), ALREADY_OPEN);
    EXPECT_EQ(Write("/d/a.txt"), NOT_EXPECTED);
    EXPECT_EQ(model.Close(), BASKET_OK);
  }
  EXPECT_EQ(host.runs, 2);
}

TEST_F(BasketModelTest, RefusedDocumentsAreNotCounted) {
  // nDoc 2 with signType 1 and opType 1.
  ASSERT_EQ(Open(2, 2, 1, 1), BASKET_OK);  // parallel signature, encryption
  struct Row {
    const char* what;
    QByteArray content;
    QString ext;
    ScriptedHost::Check check;
    int code;
  };
  // Only "signed" and "same kind" are accepted, two in all, which fills nDoc 2. The kind-5 row is
  // refused because the first accepted document is kind 1.
  const Row rows[] = {
      {"empty content", "", ".p7m", {0, 1}, BAD_ARGUMENT},
      {"relative path", "d/a.p7m", ".p7m", {0, 1}, BAD_ARGUMENT},
      {"extension into a folder", "/d/a.p7m", "/../x", {0, 1}, BAD_ARGUMENT},
      {"plain file for a parallel signature", "/d/a.txt", ".txt", {0, 0}, BAD_ARGUMENT},
      {"the check's own code", "/d/a.p7m", ".p7m", {20101, 1}, 20101},
      {"kind out of range", "/d/a.p7m", ".p7m", {KIND_OUT_OF_RANGE, 1}, KIND_OUT_OF_RANGE},
      {"signed", "/d/a.p7m", ".p7m", {0, 1}, BASKET_OK},
      {"another kind for encryption", "/d/b.xml", ".xml", {0, 5}, BAD_ARGUMENT},
      {"same kind, path cut at its NUL", QByteArray("/d/b.p7m\0junk", 13), ".p7m", {0, 1}, BASKET_OK},
  };
  for (const Row& row : rows) {
    // Each row replaces the queue, so a row refused before its check leaves nothing for the next
    // one.
    host.checks = {row.check};
    EXPECT_EQ(model.Write(row.content, row.ext, "n", "i"), row.code) << row.what;
  }
  EXPECT_EQ(model.Remaining(), 0);
  ASSERT_EQ(model.Basket().elements.size(), 2u);
  // The content is cut at its NUL: "/d/b.p7m\0junk" is stored as "/d/b.p7m".
  EXPECT_EQ(model.Basket().elements[1]->inputPath, "/d/b.p7m");
}

TEST_F(BasketModelTest, SigningAndQualifiedSigningMayMixKinds) {
  // Kinds 0 and 7 in one basket are accepted for opType 0 and for 3.
  for (int opType : {0, 3}) {
    ASSERT_EQ(Open(2, 2, 0, opType), BASKET_OK);
    host.checks = {{0, 0}, {0, 7}};
    EXPECT_EQ(Write("/d/a.txt"), BASKET_OK);
    EXPECT_EQ(Write("/d/b.pdf"), BASKET_OK);
    // Closed each time, so the next Open does not meet ALREADY_OPEN.
    model.Close();
  }
}

TEST_F(BasketModelTest, ContentsKeepTheirBytesWithinTheBusLimit) {
  ASSERT_EQ(Open(2, 1), BASKET_OK);
  // One byte over MAX_CONTENT_BYTES is refused, and this document is not counted.
  EXPECT_EQ(Write(QByteArray(MAX_CONTENT_BYTES + 1, 'x')), BAD_ARGUMENT);
  EXPECT_EQ(Write(QByteArray("a\0b", 3), "0", ""), BASKET_OK);  // no extension, bytes as given
  EXPECT_EQ(Write("huge", "1"), BASKET_OK);
  QByteArray content;
  QString index;
  EXPECT_EQ(Read(&content, &index), MORE_FOLLOW);
  // "MIIB" + "a\0b" gives 7 bytes, with the NUL kept.
  EXPECT_EQ(content, QByteArray("MIIBa\0b", 7));
  // The second result would not fit in a reply.
  EXPECT_EQ(Read(&content, &index), STOPPED);
  EXPECT_TRUE(content.isEmpty());
  EXPECT_EQ(Read(&content), LAST_ONE);
}

TEST_F(BasketModelTest, CloseDuringTheReviewEndsItWithoutResults) {
  ASSERT_EQ(Open(1, 2, 0, 0, 1), BASKET_OK);
  ASSERT_EQ(Write("/d/a.txt"), BASKET_OK);
  int nested[4] = {};
  // Runs inside RunSigning, while the model is in REVIEW.
  host.duringRun = [&] {
    EXPECT_EQ(model.State(), BasketModel::REVIEW);
    nested[0] = Open(1);
    nested[1] = Write("/d/b.txt");
    nested[2] = Read();
    nested[3] = model.Close();
  };
  QByteArray content;
  EXPECT_EQ(Read(&content), CANCELLED);
  EXPECT_TRUE(content.isEmpty());
  EXPECT_EQ(nested[0], ALREADY_OPEN);
  EXPECT_EQ(nested[1], NOT_EXPECTED);
  // A read during the run answers SIGNING_RUNS and starts no second run.
  EXPECT_EQ(nested[2], SIGNING_RUNS);
  EXPECT_EQ(nested[3], BASKET_OK);
  // The close made during the run leaves the model READY, and the outer read answers CANCELLED.
  EXPECT_EQ(model.State(), BasketModel::READY);
  EXPECT_EQ(Open(1), BASKET_OK);
}

TEST(FrameGeometryTest, NineTenthsOfTheScreenCentred) {
  struct Row {
    QSize screen;
    int left, top, right, bottom;
  };
  // For 1920 x 1080, nine tenths is 1728 x 972; half of the 192 and 108 left over gives left 96
  // and top 54, and the inclusive right and bottom are 96 + 1728 - 1 = 1823 and 54 + 972 - 1 =
  // 1025.
  for (const Row& r : {Row{{1920, 1080}, 96, 54, 1823, 1025}, Row{{1024, 768}, 51, 38, 972, 729}}) {
    const FrameEdges e = FrameRectangle(r.screen);
    EXPECT_EQ(e.left, r.left);
    EXPECT_EQ(e.top, r.top);
    EXPECT_EQ(e.right, r.right);
    EXPECT_EQ(e.bottom, r.bottom);
  }
  // The size is right minus left and bottom minus top: 1823 - 96 = 1727 and 1025 - 54 = 971.
  EXPECT_EQ(FrameGeometry({1920, 1080}).size(), QSize(1727, 971));
}

TEST(StartModeTest, SwitchesInAnyCaseAfterDashOrSlash) {
  struct Row {
    std::vector<std::string> args;
    StartMode mode;
  };
  // Switches match in any case after "-" or "/", and anywhere in the arguments ("x", "/Register");
  // "-Embed" is not a switch, so it starts by hand.
  const Row rows[] = {
      {{}, StartMode::ByHand},
      {{"file.txt"}, StartMode::ByHand},
      {{"-Embedding"}, StartMode::Embedding},
      {{"/automation"}, StartMode::Embedding},
      {{"-REGSERVER"}, StartMode::RegServer},
      {{"x", "/Register"}, StartMode::RegServer},
      {{"-unregserver"}, StartMode::UnregServer},
      {{"/Unregister"}, StartMode::UnregServer},
      {{"-RegServerPerUser"}, StartMode::RegServerPerUser},
      {{"-Embed"}, StartMode::ByHand},
  };
  for (const Row& row : rows) EXPECT_EQ(row.mode, FindStartMode(row.args)) << (row.args.empty() ? "" : row.args.back());
}

TEST(RegistrationTest, ActivationFileWrittenAndRemovedWithoutABus) {
  TempDir dir;
  // The apostrophe in the program name checks how the Exec line quotes the path.
  const std::string program = dir.path + "/lib/lumadex/Bat'chor";
  const std::string file = PrefixActivationFile(program);
  // The file goes under the prefix above lib/lumadex: dir/share/dbus-1/services.
  EXPECT_EQ(file, dir.path + "/share/dbus-1/services/com.vantorel.Lumadex.Batchor.service");
  // Unset so registration has to run without any bus.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_EQ(RunRegistration(StartMode::RegServer, program), 0);
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "[D-BUS Service]\nName=com.vantorel.Lumadex.Batchor\nExec=\"" + dir.path +
                            "/lib/lumadex/Bat'chor\" -Embedding\n");
  ASSERT_EQ(RunRegistration(StartMode::UnregServer, program), 0);
  EXPECT_FALSE(std::filesystem::exists(file));
  // Unregistering removes only the file; the services folder stays.
  EXPECT_TRUE(std::filesystem::exists(dir.path + "/share/dbus-1/services"));

  // A path the bus could not read back (not UTF-8): refused, nothing written.
  const std::string unreadable = dir.path + "/\xff/lib/lumadex/Batchor";
  // A program path that is not UTF-8 makes registration return 1.
  EXPECT_EQ(RunRegistration(StartMode::RegServer, unreadable), 1);
  EXPECT_FALSE(std::filesystem::exists(PrefixActivationFile(unreadable)));
}

}  // namespace
