#include "service/PlacedOutputs.h"

#include <utility>

namespace wrapperservice {

void PlacedOutputs::Note(std::string target, platform::FileIdentity identity, std::optional<platform::KeptFile> kept) {
  const std::lock_guard<std::mutex> lock(mutex_);
  placed_.push_back({std::move(target), identity, std::move(kept)});
}

void PlacedOutputs::TakeBack() {
  const std::lock_guard<std::mutex> lock(mutex_);
  // The last first: an output placed twice under one name puts back the file the first replaced.
  for (auto output = placed_.rbegin(); output != placed_.rend(); ++output)
    platform::TakeBackOutput(output->target, output->identity, output->kept);
  placed_.clear();
}

void PlacedOutputs::Release() {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const Output& output : placed_)
    if (output.kept) platform::RemoveIfSame(output.kept->path, output.kept->identity);
  placed_.clear();
}

}  // namespace wrapperservice
