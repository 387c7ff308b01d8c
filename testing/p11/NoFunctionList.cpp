// A shared object that is no PKCS#11 module: it has no C_GetFunctionList. When
// $LUMADEX_TEST_MODULE_RAN names a folder, its constructor leaves a file there named as its own
// file is, so that a test sees which copies of it ran in the process that loaded them.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

extern "C" __attribute__((visibility("default"))) int NotAPkcs11Module(void) { return 0; }

namespace {

__attribute__((constructor)) void Ran() {
  const char* mark = getenv("LUMADEX_TEST_MODULE_RAN");
  Dl_info info{};
  if (!mark || !*mark || dladdr(reinterpret_cast<void*>(&Ran), &info) == 0 || !info.dli_fname) return;
  // Loaded through its descriptor, it is known by the descriptor's name.
  char own[PATH_MAX];
  std::string file = realpath(info.dli_fname, own) ? own : info.dli_fname;
  file = std::string(mark) + "/" + file.substr(file.rfind('/') + 1);
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) close(fd);
}

}  // namespace
