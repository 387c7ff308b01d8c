// The engine set up in the test process as the host would set it up: its log captured, its
// settings at their defaults, its book and the user's folders in the test's own folder.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/core/EngineData.h"
#include "testing/HostLog.h"
#include "testing/TempDir.h"

extern "C" EngineData* Get_EngineData(void);

namespace pabtest {

class PabEngineTest : public ::testing::Test {
 protected:
  TempDir dir;
  EngineData* engine = Get_EngineData();
  const AddressBookFunctions* book = static_cast<const AddressBookFunctions*>(Get_EngineData()->functions);
  // Where the engine keeps its own book (USERPAB.vcf in the user's cache folder).
  std::string bookPath;

  void SetUp() override;
  void TearDown() override;

  void WriteBook(const std::string& text) const;
  std::string ReadBook() const;

  static std::vector<std::string> LogLines() { return lumadex::testsupport::HostLogLines(); }
  static bool LogContains(const std::string& text) { return lumadex::testsupport::HostLogContains(text); }
};

// What an entry that hands out a recipient list answered.
struct Answer {
  int result = -1;
  bool listGiven = false;
  std::string list;  // the bytes of the list, its zero included
  int length = -1;
};
// Calls entry with a fresh list pointer and length, as the host does.
template <typename Entry>
Answer TakeList(Entry entry) {
  Answer answer;
  char* list = nullptr;
  int length = 0;
  answer.result = entry(&list, &length);
  answer.length = length;
  answer.listGiven = list != nullptr;
  if (list && length > 0) answer.list.assign(list, static_cast<size_t>(length));
  free(list);
  return answer;
}

}  // namespace pabtest
