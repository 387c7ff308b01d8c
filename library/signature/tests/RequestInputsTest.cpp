// One request's inputs, read in passes and looked at again before and after an answer, while
// another program rewrites them through a shared mapping whose pages it wrote already: a change
// that moves none of the file's times, so that only what the passes read can tell it.
#include <gtest/gtest.h>
#include <openssl/bio.h>

#include <functional>
#include <optional>
#include <string>

#include "library/signature/RequestInputs.h"
#include "testing/Files.h"
#include "testing/HeldWriter.h"
#include "testing/TempDir.h"

namespace {

using lumadex::testsupport::HeldWriter;
using lumadex::testsupport::WriteFile;

// Two versions of a document, of the same size.
const std::string FIRST = "Prima versione del contratto, letta per intero.\n";
const std::string SECOND = "Seconda stesura del contratto, scritta altrove.\n";

class RequestInputsTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string document = dir / "contratto.txt";
  std::optional<HeldWriter> writer;

  void SetUp() override { Start(); }

  // The document's first version, held by the writer.
  void Start() {
    ASSERT_EQ(FIRST.size(), SECOND.size());
    writer.reset();
    WriteFile(document, FIRST);
    writer.emplace(document, HeldWriter::Through::MAPPING);
    ASSERT_EQ(writer->Error(), "");
  }

  void Rewrite() { ASSERT_TRUE(writer->Write(0, SECOND)); }

  // One pass of the current request over the document: what it read.
  std::string Pass() {
    BIO* stream = OpenFileStream(document.c_str(), nullptr);
    if (!stream) return {};
    std::string read;
    char block[16];
    for (int n; (n = BIO_read(stream, block, sizeof block)) > 0;) read.append(block, static_cast<size_t>(n));
    BIO_free(stream);
    return read;
  }
};

// A look that found the passes so far as the file was does not vouch for the passes after it: a
// later look holds every pass to the file as it is then.
TEST_F(RequestInputsTest, APassAfterALookIsHeldToTheVersionThePassesBeforeItRead) {
  const RequestInputs request;
  ASSERT_EQ(OpenRequestInput(document.c_str(), nullptr), 0);
  EXPECT_EQ(Pass(), FIRST);
  EXPECT_EQ(InputChange(), 0);
  Rewrite();
  EXPECT_EQ(Pass(), SECOND);
  EXPECT_EQ(InputChange(), INPUT_CONTENT_CHANGED);
  EXPECT_EQ(request.Outcome(0), INPUT_CONTENT_CHANGED);
}

// A request's answer rests on what it read: when it read since its last look at its inputs (it
// failed half-way, or writes nothing), they are looked at again, and a change is the answer in
// place of the error that the other version met; an answer given after a look, with nothing read
// since (its output stored), stays whatever the file becomes.
TEST_F(RequestInputsTest, AnAnswerMadeOfReadsThatNoLookCameAfterIsLookedAtFirst) {
  const int PARSE_ERROR = 20103;
  const struct {
    const char* name;
    std::function<void()> work;  // the request's passes, its looks and the change
    int result, answer;
  } cases[] = {
      {"failed over the other version, read by a second pass",
       [this] {
         EXPECT_EQ(Pass(), FIRST);
         Rewrite();
         EXPECT_EQ(Pass(), SECOND);
       },
       PARSE_ERROR, INPUT_CONTENT_CHANGED},
      {"failed over a version that held still", [this] { EXPECT_EQ(Pass(), FIRST); },
       PARSE_ERROR, PARSE_ERROR},
      {"answered after its output was stored, the file changed since",
       [this] {
         EXPECT_EQ(Pass(), FIRST);
         EXPECT_EQ(InputChange(), 0);
         Rewrite();
       },
       20127, 20127},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    const RequestInputs request;
    ASSERT_EQ(OpenRequestInput(document.c_str(), nullptr), 0);
    c.work();
    EXPECT_EQ(request.Outcome(c.result), c.answer);
  }
}

}  // namespace
