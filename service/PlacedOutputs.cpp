#include "service/PlacedOutputs.h"

namespace wrapperservice {

void PlacedOutputs::TakeBack() {
  for (const auto& [target, identity] : placed_) platform::RemoveIfSame(target, identity);
  Forget();
}

}  // namespace wrapperservice
