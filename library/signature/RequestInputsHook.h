// For tests only: a fixed point before every read of a request's input, where a test changes the
// file at an exact byte of a pass.
#pragma once

#include <cstdint>

extern "C" {
// hook is called with the input's path as the request opened it, the offset of the read and its
// length, before the bytes are read; null for none. A C name seen from outside, so that a test
// reaches the copy inside a shared object through dlsym.
__attribute__((visibility("default"))) void LumadexSetInputReadHook(void (*hook)(const char* path, int64_t offset,
                                                                                  int64_t length));
}
