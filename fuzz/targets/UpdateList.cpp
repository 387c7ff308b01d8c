// The update list as the update program reads it from a download: read, written back, read
// again: the same list.
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "updater/UpdateList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  updatra::updMaincls list;
  if (!list.ReadUPDText(std::string(reinterpret_cast<const char*>(data), size))) return 0;
  updatra::updMaincls again;
  if (!again.ReadUPDText(list.UPDText())) fuzzsupport::Fail("the written list does not read back");
  if (!(again == list)) fuzzsupport::Fail("the list changed by writing it");
  return 0;
}
