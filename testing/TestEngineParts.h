// What the library's own test engines share (the modules built for the host's and the login
// tests): a journal line for every call they receive, and their "enabled" setting.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "library/core/EngineData.h"

namespace lumadex::testsupport {

// Appends "<tag> <text>" as one line to the file $LUMADEX_TEST_ENGINE_JOURNAL, when it is set;
// a line is cut at 2 KiB. Each line is one write, so that engines in one process do not mix.
inline void WriteJournalLine(const char* tag, const char* format, va_list args) {
  const char* path = getenv("LUMADEX_TEST_ENGINE_JOURNAL");
  if (!path) return;
  char line[2048];
  int n = snprintf(line, sizeof line, "%s ", tag);
  n += vsnprintf(line + n, sizeof line - n - 1, format, args);
  if (n > static_cast<int>(sizeof line) - 2) n = sizeof line - 2;
  line[n++] = '\n';
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (fd < 0) return;
  ssize_t written = write(fd, line, n);
  (void)written;
  close(fd);
}

// The engine's "enabled" key in section: written from enabled when save is set, else read into
// it (1 when the database has none).
inline void LoadSaveEnabled(const EngineData& data, const char* section, int save, int& enabled) {
  if (save) {
    data.WriteConfig(section, "enabled", nullptr, enabled);
  } else {
    int value = 1;
    enabled = data.ReadConfig(section, "enabled", nullptr, 0, &value, nullptr) == 0 ? value : 1;
  }
}

}  // namespace lumadex::testsupport
