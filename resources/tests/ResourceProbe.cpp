// Loads the resource library as an installed program does, from wherever this program lies, and
// prints text 101; exits 1 with the loader's reason when the library cannot be had.
#include <cstdio>
#include <string>

#include "platform/ResourceLibrary.h"

int main() {
  std::string reason;
  if (!platform::LoadResourceLibrary(&reason)) {
    std::printf("%s\n", reason.c_str());
    return 1;
  }
  std::printf("%s\n", platform::ResourceString(101).c_str());
  return 0;
}
