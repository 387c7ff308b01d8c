// The download control against a loopback HTTP server: what reaches the destination, the
// progress of a reply without length, and the events of a cancelled copy.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "testing/Files.h"
#include "testing/TempDir.h"
#include "testing/dialogdriver/DialogDriver.h"
#include "testing/peers/HttpPeer.h"
#include "updater/FileCopier.h"

using dialogdriver::OnGui;
using dialogdriver::WaitUntil;
using lumadex::testsupport::HttpPeer;
using lumadex::testsupport::ReadFile;
using lumadex::testsupport::WriteFile;
using namespace updatra;

namespace {

HttpPeer* web = nullptr;

class FileCopierTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(dialogdriver::StartGui());
    web = new HttpPeer();
  }
  void SetUp() override {
    OnGui([this] {
      copier = std::make_unique<FileCopier>();
      copier->onProgress = [this](uint64_t total, uint64_t copied) { progress.emplace_back(total, copied); };
      copier->onComplete = [this](uint64_t bytes) { events.push_back("complete " + std::to_string(bytes)); };
      copier->onFailure = [this](CopyFailure kind, const std::string&) {
        events.push_back(kind == CopyFailure::Unreachable  ? "unreachable"
                         : kind == CopyFailure::Refused    ? "refused"
                         : kind == CopyFailure::Redirected ? "redirected"
                                                           : "failed");
      };
    });
  }
  void TearDown() override { OnGui([this] { copier.reset(); }); }

  // Starts a copy and waits for its one event.
  std::string Copy(const std::string& from, std::optional<uint64_t> maxBytes = std::nullopt) {
    OnGui([&] { copier->CopyFile(from, destination, maxBytes); });
    bool arrived = WaitUntil([this] {
      bool any = false;
      OnGui([&] { any = !events.empty(); });
      return any;
    });
    std::string event;
    OnGui([&] { event = arrived ? events.front() : "none"; events.clear(); });
    return event;
  }

  TempDir dir;
  std::string destination = dir / "out.bin";
  std::unique_ptr<FileCopier> copier;
  std::vector<std::string> events;
  std::vector<std::pair<uint64_t, uint64_t>> progress;
};

TEST_F(FileCopierTest, ReplyWithoutLengthReportsUnknownTotalAndReplacesTheDestination) {
  WriteFile(destination, "older content");
  EXPECT_EQ(Copy(web->Url("/nolength/200000")), "complete 200000");
  auto pattern = HttpPeer::Pattern(200000);
  EXPECT_EQ(ReadFile(destination), std::string(pattern.begin(), pattern.end()));
  OnGui([&] {
    ASSERT_FALSE(progress.empty());
    for (const auto& [total, copied] : progress) EXPECT_EQ(total, 0u);
    EXPECT_EQ(progress.back().second, 200000u);
  });
}

TEST_F(FileCopierTest, FailuresKeepTheDestinationAsItWas) {
  std::string source = dir / "source.bin";
  WriteFile(source, "local file");
  // A FIFO would hold the transfer in its open until someone writes into it.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Row {
    std::string from;
    std::optional<uint64_t> maxBytes;
    const char* event;
  };
  const std::optional<uint64_t> none;
  for (const Row& row : std::vector<Row>{{web->Url("/status/404"), none, "failed"},
                                         {web->Url("/status/503"), none, "failed"},
                                         // Empty where a file is expected, a byte where none is.
                                         {web->Url("/bytes/0"), none, "failed"},
                                         {web->Url("/bytes/0"), 10, "failed"},
                                         {web->Url("/bytes/1"), 0, "failed"},
                                         {web->Url("/bytes/100"), 99, "failed"},
                                         {web->Url("/nolength/100"), 99, "failed"},
                                         {"http://127.0.0.1:1/x", none, "refused"},
                                         {"ftp://127.0.0.1/x", none, "unreachable"},
                                         {"file://" + source, none, "unreachable"},
                                         // Sent on to a scheme that is not fetched.
                                         {web->Url("/redirect/302?to=file://" + source), none, "redirected"},
                                         {dir / "missing", none, "unreachable"},
                                         {dir / "fifo", none, "unreachable"},
                                         {dir.path, none, "unreachable"}}) {
    WriteFile(destination, "kept");
    EXPECT_EQ(Copy(row.from, row.maxBytes), row.event) << row.from;
    EXPECT_EQ(ReadFile(destination), "kept") << row.from;
  }
  // Nothing of the failed copies is left beside the destination.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 3);
  EXPECT_EQ(Copy(source), "complete 10");
  EXPECT_EQ(ReadFile(destination), "local file");
}

// A file of no bytes, when no bytes are expected, is copied like any other, over HTTP and from a
// folder.
TEST_F(FileCopierTest, AnEmptyFileExpectedEmptyIsCopied) {
  std::string empty = dir / "empty.txt";
  WriteFile(empty, "");
  for (const std::string& from : {web->Url("/bytes/0"), empty}) {
    WriteFile(destination, "older content");
    EXPECT_EQ(Copy(from, 0), "complete 0") << from;
    EXPECT_EQ(ReadFile(destination), "") << from;
  }
}

TEST_F(FileCopierTest, CancelledCopyRaisesNoEventAndLeavesNothing) {
  OnGui([&] { copier->CopyFile(web->Url("/stall/1000"), destination); });
  ASSERT_TRUE(WaitUntil([this] {
    bool started = false;
    OnGui([&] { started = !progress.empty(); });
    return started;
  }));
  OnGui([&] {
    copier->CancelCopy();
    EXPECT_FALSE(copier->CopyInProgress());
  });
  // A later copy's event is the only one that arrives.
  EXPECT_EQ(Copy(web->Url("/bytes/10")), "complete 10");
  OnGui([&] { EXPECT_TRUE(events.empty()); });
  // The cancelled transfer ends on its own thread and removes what it wrote.
  EXPECT_TRUE(WaitUntil([this] { return std::distance(std::filesystem::directory_iterator(dir.path), {}) == 1; }));
}

}  // namespace
