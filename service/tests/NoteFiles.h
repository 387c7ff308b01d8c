// What the service's tests read and change of the notes a service keeps of the outputs it places,
// and of its log: a note's fields, a note made of them again, this process's start as a note
// names it, and what the error output gets meanwhile.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "testing/Files.h"

namespace servicetest {

// The note's fields, in order.
inline std::vector<std::pair<std::string, std::string>> Fields(const std::string& note) {
  std::vector<std::pair<std::string, std::string>> fields;
  size_t from = 0;
  for (size_t nul; (nul = note.find('\0', from)) != std::string::npos; from = nul + 1) {
    const std::string field = note.substr(from, nul - from);
    fields.emplace_back(field.substr(0, field.find('=')), field.substr(field.find('=') + 1));
  }
  return fields;
}
// The note with the field key holding value.
inline std::string WithField(const std::string& note, const std::string& key, const std::string& value) {
  std::string text;
  for (auto [k, v] : Fields(note)) text += k + "=" + (k == key ? value : v) + '\0';
  return text;
}
inline std::string Field(const std::string& note, const std::string& key) {
  for (const auto& [k, v] : Fields(note))
    if (k == key) return v;
  return {};
}

// This process's start, as /proc tells it.
inline std::string OwnStart() {
  const std::string stat = lumadex::testsupport::ReadFile("/proc/self/stat");
  std::string rest = stat.substr(stat.rfind(')') + 2);
  for (int field = 3; field < 22; ++field) rest = rest.substr(rest.find(' ') + 1);
  return rest.substr(0, rest.find(' '));
}

// What stderr gets while body runs.
inline std::string LogOf(const std::function<void()>& body) {
  fflush(stderr);
  const int saved = dup(2);
  FILE* log = tmpfile();
  dup2(fileno(log), 2);
  body();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string text;
  rewind(log);
  char block[512];
  for (size_t got; (got = fread(block, 1, sizeof block, log)) > 0;) text.append(block, got);
  fclose(log);
  return text;
}

}  // namespace servicetest
