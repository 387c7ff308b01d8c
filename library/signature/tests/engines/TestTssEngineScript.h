// What the time-stamp test engine answers and what it was asked. The engine gets real tokens
// from a loopback authority over the RFC 3161 TCP protocol; the test reaches the script through
// the engine's extra export (dlsym on the engine's module).
#pragma once

#include <functional>
#include <string>
#include <vector>

struct TestTssScript {
  bool enabled = true;
  std::string server;      // "127.0.0.1:PORT" of the authority
  int result = 0;          // non-zero: answered at once, without asking the authority
  int calls = 0;
  int lastLength = 0;
  std::vector<unsigned char> lastData;  // the bytes stamped, or the path for a file
  // Run once when the engine has read this many bytes of a file it was given by its path (0:
  // before it opens it): a file edited or swapped while an engine reads it, as engines read a
  // file by its path in blocks of their own.
  std::function<void()> whileReading;
  long long whileReadingAt = 0;
};

#define TEST_TSS_SCRIPT_EXPORT "TestTssEngineScript"
typedef TestTssScript* (*TestTssScriptFn)(void);
