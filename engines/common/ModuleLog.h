// The log of the module this code is compiled into. The security library routes it to its log
// file, an engine to the host's log service; each shared object links its own copy, so the sink
// is one per module.
#pragma once

using ModuleLogSink = void (*)(int level, int code, const char* text);

// With no sink (the start-up state) nothing is written.
void SetModuleLogSink(ModuleLogSink sink);

// Formats one line printf-style and hands it to the sink; the sink cuts and stamps it.
void ModuleLog(int level, int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
