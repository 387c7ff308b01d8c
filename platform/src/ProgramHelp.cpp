/*
 * Answers --help or -h with the usage text and --version with the program's name and version,
 * returning true so the caller can stop; arguments after "--" are never looked at.
 */
#include "platform/ProgramHelp.h"

#include <cstdio>
#include <cstring>

namespace platform {

bool AnswerHelpOrVersion(int argc, char** argv, const char* usage) {
  for (int i = 1; i < argc && argv[i]; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--") == 0) return false;
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      std::fputs(usage, stdout);
      if (*usage && usage[std::strlen(usage) - 1] != '\n') std::fputc('\n', stdout);
      std::fflush(stdout);
      return true;
    }
    if (std::strcmp(arg, "--version") == 0) {
      const char* name = argc > 0 && argv[0] ? argv[0] : "";
      // Only the last path part is printed: "/usr/bin/x" prints as "x".
      if (const char* slash = std::strrchr(name, '/')) name = slash + 1;
      std::printf("%s (Lumadex) %s\n", name, LUMADEX_VERSION);
      std::fflush(stdout);
      return true;
    }
  }
  return false;
}

}  // namespace platform
