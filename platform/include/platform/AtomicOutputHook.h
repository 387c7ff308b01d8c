// For tests only: fixed points in every AtomicOutput, between the start of a write and its
// rename, where a test changes what the target's path leads to.
#pragma once

extern "C" {
// The points: just before the writer opens the target's folder; just before it looks at the
// target a last time and renames over it; and between that look and the rename, exchange or
// removal, which carries its own check (also for PlaceFile, RemoveIfSame, PutBackAt, the tree
// removal and the mode a pending output takes).
enum { LUMADEX_WRITER_OPENS_FOLDER = 0, LUMADEX_WRITER_REPLACES = 1, LUMADEX_WRITER_ACTS = 2 };
// hook is called with the target's path and the point; null for none. A C name seen from outside,
// so that a test reaches the copy inside a shared object through dlsym.
__attribute__((visibility("default"))) void LumadexSetWriterHook(void (*hook)(const char* target, int point));
}

namespace platform {
// Runs the hook, when one is set, at point for target: for the writers outside this library.
void RunWriterHook(const char* target, int point);
}  // namespace platform
