// A capability taken out of the calling thread's effective set, or put back from its permitted
// set: a test run by root then meets the checks an ordinary user meets (a folder it may not
// write, a lease it may not take on another user's file). Only the calling thread changes.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace lumadex::testsupport {

// Whether the calling thread's effective set holds capability.
inline bool HoldsCapability(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  return syscall(SYS_capget, &header, data) == 0 && (data[capability / 32].effective & (1u << capability % 32)) != 0;
}

// False when the thread's capabilities cannot be read or set.
inline bool SetEffectiveCapability(int capability, bool held) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  const uint32_t bit = 1u << capability % 32;
  uint32_t& effective = data[capability / 32].effective;
  effective = held ? effective | bit : effective & ~bit;
  return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace lumadex::testsupport
