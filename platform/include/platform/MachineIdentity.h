// Identity of this machine: /etc/machine-id (or $LUMADEX_MACHINE_ID_FILE).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The machine-id text (32 hex digits); empty when it cannot be read.
std::string MachineId();

// The "system volume serial": the first 32 bits of the machine id. An override set by
// SetVolumeSerialOverride or $LUMADEX_VOLUME_SERIAL (decimal or 0x-hex) wins.
std::optional<uint32_t> VolumeSerial();
void SetVolumeSerialOverride(std::optional<uint32_t> serial);

}  // namespace platform
