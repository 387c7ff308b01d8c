// For tests only: a fixed point in LoadModule, where a test changes what the module's path leads
// to.
#pragma once

extern "C" {
// The points: just before the module's file is opened, and after it was opened and checked,
// before it is read and loaded.
enum { LUMADEX_MODULE_OPENS = 0, LUMADEX_MODULE_OPENED = 1 };
// hook is called with the module's path and the point; null for none. The writers' hook has the
// same shape (platform/AtomicOutputHook.h), so that one test helper drives both. A C name seen
// from outside, so that a test reaches the copy inside a shared object through dlsym.
__attribute__((visibility("default"))) void LumadexSetModuleHook(void (*hook)(const char* path, int point));
}
