/*
 * Every captured line goes into one process-wide list behind a mutex, so engines logging from
 * several threads add whole lines, and readers get a copy taken under the lock.
 */
#include "testing/HostLog.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace lumadex::testsupport {
namespace {

std::mutex logMutex;
std::vector<std::string> logLines;

}  // namespace

bool CaptureHostLog(int level, int code, const char* format, ...) {
  char text[4096];
  va_list args;
  va_start(args, format);
  // Formatted text longer than 4095 bytes is cut there by vsnprintf.
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::lock_guard<std::mutex> lock(logMutex);
  logLines.push_back(std::to_string(level) + "/" + std::to_string(code) + "/" + text);
  return true;
}

std::vector<std::string> HostLogLines() {
  std::lock_guard<std::mutex> lock(logMutex);
  return logLines;
}

void ClearHostLog() {
  std::lock_guard<std::mutex> lock(logMutex);
  logLines.clear();
}

std::string HostLogText() {
  std::string text;
  for (const std::string& line : HostLogLines()) text += line + "\n";
  return text;
}

bool HostLogContains(const std::string& text) {
  for (const std::string& line : HostLogLines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace lumadex::testsupport
