#include "testing/RenameFlagsRefused.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <thread>
#include <vector>

namespace lumadex::testsupport {

namespace {

#if defined(__x86_64__)
constexpr unsigned ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned ARCH = AUDIT_ARCH_AARCH64;
#else
#error "the system call filter needs this machine's architecture"
#endif

// Installs for the calling thread alone a filter that lets the calls of other architectures go
// on and runs rules with the call's number loaded.
std::string Install(std::initializer_list<sock_filter> rules) {
  std::vector<sock_filter> filter{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  filter.insert(filter.end(), rules);
  const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  // Without the thread's own filter flag, the filter holds for the calling thread alone.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return std::string("PR_SET_NO_NEW_PRIVS: ") + strerror(errno);
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) return std::string("PR_SET_SECCOMP: ") + strerror(errno);
  return {};
}

// renameat2 whose flags (the fifth argument; its low word, little-endian) are not 0 fails with
// EINVAL; everything else goes on.
std::string RefuseRenameFlags() {
  return Install({
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 4 * sizeof(__u64)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  });
}

// Every call of the *at family that makes a new folder entry fails with ENOSPC: a rename but an
// exchange, a link, a new folder, an open that creates (or makes an unnamed file).
std::string RefuseNewNames() {
  // O_TMPFILE without the O_DIRECTORY it carries, which any open of a folder may have.
  constexpr unsigned CREATES = O_CREAT | (O_TMPFILE & ~O_DIRECTORY);
  constexpr unsigned NO_ROOM = SECCOMP_RET_ERRNO | (ENOSPC & SECCOMP_RET_DATA);
  return Install({
      // renameat2: an exchange goes on (it takes no new entry), any other is refused.
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 4 * sizeof(__u64)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, RENAME_EXCHANGE, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, NO_ROOM),
      // openat: refused when it creates.
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 2 * sizeof(__u64)),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CREATES, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, NO_ROOM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat, 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mkdirat, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_symlinkat, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, NO_ROOM),
  });
}

// Runs body on a thread of its own under the filter refuse installs, and waits for it.
std::string RunFiltered(std::string (*refuse)(), const std::function<void()>& body) {
  std::string error;
  std::thread([&] {
    error = refuse();
    if (error.empty()) body();
  }).join();
  return error;
}

}  // namespace

std::string RunWithoutRenameFlags(const std::function<void()>& body) { return RunFiltered(RefuseRenameFlags, body); }

std::string RunWithoutRoomForNewNames(const std::function<void()>& body) { return RunFiltered(RefuseNewNames, body); }

}  // namespace lumadex::testsupport
