// The log an engine writes through its host, kept in memory for the test to read: hand
// CaptureHostLog to the engine's EngineData::Log. One capture serves the whole test process.
#pragma once

#include <string>
#include <vector>

namespace lumadex::testsupport {

// Keeps one line "level/code/text"; always true.
bool CaptureHostLog(int level, int code, const char* format, ...);

std::vector<std::string> HostLogLines();
void ClearHostLog();
// The lines, each ended by a line break.
std::string HostLogText();
bool HostLogContains(const std::string& text);

}  // namespace lumadex::testsupport
