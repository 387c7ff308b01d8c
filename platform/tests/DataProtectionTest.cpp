/*
 * Checks that ProtectData output opens only with the machine id read from the file named by
 * LUMADEX_MACHINE_ID_FILE, and that VolumeSerial takes, in rising precedence, the id's first 32
 * bits, LUMADEX_VOLUME_SERIAL, and SetVolumeSerialOverride.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "testing/TempDir.h"
#include "platform/DataProtection.h"
#include "platform/MachineIdentity.h"

using namespace platform;

TEST(DataProtection, RoundTripsAndDetectsTamperingAndOtherMachines) {
  TempDir dir;
  std::ofstream(dir / "id1") << "0123456789abcdef0123456789abcdef\n";
  std::ofstream(dir / "id2") << "fedcba9876543210fedcba9876543210\n";
  setenv("LUMADEX_MACHINE_ID_FILE", (dir / "id1").c_str(), 1);
  // The embedded zero byte checks that the whole vector round-trips, not a C string.
  std::vector<unsigned char> secret = {'p', 'a', 's', 's', 0, 'x'};
  auto blob = ProtectData(secret);
  ASSERT_FALSE(blob.empty());
  // The first four secret bytes, "pass", must not appear in the clear in the blob.
  EXPECT_EQ(std::search(blob.begin(), blob.end(), secret.begin(), secret.begin() + 4), blob.end());
  EXPECT_EQ(UnprotectData(blob), secret);

  auto bad = blob;
  // Flipping one bit in the middle must make UnprotectData fail, as must the too-short blob below.
  bad[bad.size() / 2] ^= 1;
  EXPECT_FALSE(UnprotectData(bad));
  EXPECT_FALSE(UnprotectData({1, 2, 3}));

  setenv("LUMADEX_MACHINE_ID_FILE", (dir / "id2").c_str(), 1);
  // The same blob under another machine id must not open.
  EXPECT_FALSE(UnprotectData(blob));
  unsetenv("LUMADEX_MACHINE_ID_FILE");
}

TEST(MachineIdentity, SerialIsTheFirst32BitsUnlessOverridden) {
  TempDir dir;
  std::ofstream(dir / "id") << "0a0b0c0d9876543210fedcba98765432\n";
  setenv("LUMADEX_MACHINE_ID_FILE", (dir / "id").c_str(), 1);
  // The first eight hex digits of the id, 0a0b0c0d, read as a 32-bit number.
  EXPECT_EQ(VolumeSerial(), 0x0a0b0c0du);
  setenv("LUMADEX_VOLUME_SERIAL", "0x1234", 1);
  // The variable's "0x1234" is read as hex and wins over the id file.
  EXPECT_EQ(VolumeSerial(), 0x1234u);
  SetVolumeSerialOverride(77);
  EXPECT_EQ(VolumeSerial(), 77u);
  SetVolumeSerialOverride(std::nullopt);
  unsetenv("LUMADEX_VOLUME_SERIAL");
  unsetenv("LUMADEX_MACHINE_ID_FILE");
}
