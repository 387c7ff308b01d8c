// Loads the resource library as an installed program does, from wherever this program lies, and
// prints text 101, then what a program without a GUI gets for a dialog and an icon; exits 1 with
// the loader's reason when the library cannot be had.
#include <cstdio>
#include <string>

#include "platform/DialogBuilder.h"
#include "platform/ResourceLibrary.h"

int main() {
  std::string reason;
  if (!platform::LoadResourceLibrary(&reason)) {
    std::printf("%s\n", reason.c_str());
    return 1;
  }
  std::printf("%s\n", platform::ResourceString(101).c_str());
  std::string error;
  if (!platform::BuildDialog(202, nullptr, &error)) std::printf("%s\n", error.c_str());
  std::printf("icon %s\n", platform::ResourceIcon(202).isNull() ? "none" : "loaded");
  return 0;
}
