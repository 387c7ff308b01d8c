// The TCP authorities read from the "server" setting, and the round robin over them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engines/tss/TssServerList.h"
#include "testing/Files.h"
#include "testing/PrivateMounts.h"
#include "testing/TempDir.h"
#include "testing/TimeScale.h"

namespace {

using tss::BuildServerList;
using tss::QueryServers;

std::vector<std::string> Targets(const char* text) {
  std::vector<std::string> targets;
  for (const tss::TssServer& s : BuildServerList(text, 318)) targets.push_back(s.address + ":" + std::to_string(s.port));
  return targets;
}

TEST(TssServerList, EntriesResolveWithTheirOwnPortOrTheDefault) {
  using List = std::vector<std::string>;
  struct Case {
    const char* text;
    List expected;
  };
  const Case cases[] = {
      {"", {}},
      {"127.0.0.1", {"127.0.0.1:318"}},
      {"127.0.0.1,127.0.0.2:3318", {"127.0.0.1:318", "127.0.0.2:3318"}},
      {"127.0.0.3+3180", {"127.0.0.3:3180"}},
      {"localhost:4000", {"127.0.0.1:4000"}},
      {"localhost+4001", {"127.0.0.1:4001"}},
      {"127.1", {"127.0.0.1:318"}},  // a dotted address in its short form
      {" 127.0.0.4 : 99 , ,127.0.0.5:", {"127.0.0.4:99", "127.0.0.5:318"}},
      // Hosts that do not resolve and ports that are no ports leave their entry out.
      {"nonexistent.invalid,127.0.0.6", {"127.0.0.6:318"}},
      {"127.0.0.7:0,127.0.0.8:70000,127.0.0.9:31x,127.0.0.10+-1,127.0.0.11:3", {"127.0.0.11:3"}},
      // Only the first five that resolve.
      {"127.0.1.1,nonexistent.invalid,127.0.1.2,127.0.1.3,127.0.1.4,127.0.1.5,127.0.1.6",
       {"127.0.1.1:318", "127.0.1.2:318", "127.0.1.3:318", "127.0.1.4:318", "127.0.1.5:318"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Targets(c.text), c.expected) << c.text;
}

// Authorities that answer with a fixed code each (unlisted ones fail to be reached).
struct Authorities {
  std::map<std::string, int> answers;
  std::vector<std::string> asked;

  int Ask(const char* serverText) {
    asked.clear();
    return QueryServers(serverText, std::chrono::seconds(5), [this](const std::string& target) {
      asked.push_back(target);
      auto it = answers.find(target);
      return it != answers.end() ? it->second : 20402;
    });
  }
};

TEST(TssServerList, AServerThatAnsweredIsAskedFirstNextTime) {
  const char* text = "127.0.2.1,127.0.2.2:3318";
  Authorities a;
  a.answers = {{"127.0.2.2:3318", 0}};
  EXPECT_EQ(a.Ask(text), 0);
  EXPECT_EQ(a.asked, (std::vector<std::string>{"127.0.2.1:318", "127.0.2.2:3318"}));
  EXPECT_EQ(a.Ask(text), 0);
  EXPECT_EQ(a.asked, (std::vector<std::string>{"127.0.2.2:3318"}));

  // The current one fails: the round goes on past the end of the list to the first.
  a.answers = {{"127.0.2.1:318", 0}, {"127.0.2.2:3318", 20403}};
  EXPECT_EQ(a.Ask(text), 0);
  EXPECT_EQ(a.asked, (std::vector<std::string>{"127.0.2.2:3318", "127.0.2.1:318"}));
  EXPECT_EQ(a.Ask(text), 0);
  EXPECT_EQ(a.asked, (std::vector<std::string>{"127.0.2.1:318"}));
}

TEST(TssServerList, EachServerIsTriedOnceAndTheLastCodeReturned) {
  const char* text = "127.0.3.1,127.0.3.2,127.0.3.3";
  Authorities a;
  a.answers = {{"127.0.3.1:318", 20402}, {"127.0.3.2:318", 20403}, {"127.0.3.3:318", 20407}};
  EXPECT_EQ(a.Ask(text), 20407);
  EXPECT_EQ(a.asked, (std::vector<std::string>{"127.0.3.1:318", "127.0.3.2:318", "127.0.3.3:318"}));
  // Having gone round once, the next request starts where this one did.
  a.answers["127.0.3.2:318"] = 0;
  EXPECT_EQ(a.Ask(text), 0);
  EXPECT_EQ(a.asked, (std::vector<std::string>{"127.0.3.1:318", "127.0.3.2:318"}));
}

// Without a server nothing is asked, and the answer is 1; servers named of which none resolves
// to an address and a port cannot be reached.
TEST(TssServerList, NoUsableServerIsAskedAndNamedServersAreUnreachable) {
  Authorities a;
  struct Case {
    const char* text;
    int code;
  };
  for (const Case& c : {Case{"", 1}, Case{" , ,", 1}, Case{"nonexistent.invalid", 20402}, Case{"127.0.4.1:0", 20402},
                        Case{"tsa.example.invalid:318", 20402}, Case{"ip6-localhost:318", 20402},
                        Case{"127.0.4.2:99999, tsa.example.invalid+318", 20402}}) {
    EXPECT_EQ(a.Ask(c.text), c.code) << c.text;
    EXPECT_TRUE(a.asked.empty()) << c.text;
  }
}

// A resolver that takes every question and never answers (a port of its own on loopback, named
// alone in a resolv.conf seen by a child in a mount namespace of its own, given up by the C
// library after 10 s): three names cost a request its time-out, and the next request as much,
// not the resolver's 10 s a name.
TEST(TssServerList, NamesAreLookedUpWithinTheTimeOut) {
  if (const std::string why = lumadex::testsupport::BindMountsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(53);
  where.sin_addr.s_addr = inet_addr("127.0.53.53");
  if (bind(silent, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    close(silent);
    GTEST_SKIP() << "no resolver port on loopback: " << strerror(errno);
  }
  TempDir dir;
  lumadex::testsupport::WriteFile(dir / "resolv.conf", "nameserver 127.0.53.53\noptions timeout:10 attempts:1\n");
  constexpr auto TIME_OUT = std::chrono::seconds(2);
  const auto run = lumadex::testsupport::RunWithBindMounts({{dir / "resolv.conf", "/etc/resolv.conf"}}, [&] {
    std::vector<std::string> asked;
    int failed = 0;
    for (int request = 0; request < 2; ++request) {
      const auto start = std::chrono::steady_clock::now();
      const int code = QueryServers("tsa1.lumadex.test, tsa2.lumadex.test:3318, tsa3.lumadex.test+3319", TIME_OUT,
                                    [&](const std::string& target) {
                                      asked.push_back(target);
                                      return 0;
                                    });
      if (code != 20402 || !asked.empty()) failed |= 1;
      // Room for a busy machine, short of the 10 s that a single name costs without the bound.
      if (std::chrono::steady_clock::now() - start > TIME_OUT + lumadex::testsupport::Scaled(std::chrono::seconds(6)))
        failed |= 2;
    }
    return failed;
  });
  close(silent);
  ASSERT_EQ(run.skipped, "");
  EXPECT_EQ(run.status, 0) << "1: a name that never resolved was asked, or the code was not 20402; 2: a request "
                              "waited for the resolver past its time-out";
}

TEST(TssServerList, ANewServerSettingIsReadAtTheNextRequest) {
  Authorities a;
  a.answers = {{"127.0.5.2:318", 0}, {"127.0.6.1:318", 0}};
  EXPECT_EQ(a.Ask("127.0.5.1,127.0.5.2"), 0);
  EXPECT_EQ(a.Ask("127.0.6.1,127.0.5.2"), 0);
  EXPECT_EQ(a.asked, std::vector<std::string>{"127.0.6.1:318"});
}

}  // namespace
