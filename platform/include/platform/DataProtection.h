// Local-machine data protection: AES-256-GCM under a key derived with HKDF-SHA256 from the
// machine identity. Any process of this machine can read back what it protects; tampering is
// detected.
#pragma once
#include <optional>
#include <vector>

namespace platform {

std::vector<unsigned char> ProtectData(const std::vector<unsigned char>& plain);
std::optional<std::vector<unsigned char>> UnprotectData(const std::vector<unsigned char>& blob);

}  // namespace platform
