/*
 * Keeps, under one mutex, the outputs placed for the current call and the notes of their placement
 * steps, so that the worker and a stopping thread can both settle them. Placing notes each step
 * through records_ before the step is taken, and Note records each output once it is placed. The
 * call then ends one of two ways: Answering marks every note decided, and TakeBack or Release
 * drops the kept files; or TakeBack puts the outputs back. Either way the notes are settled and
 * forgotten last.
 */
#include "service/PlacedOutputs.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace wrapperservice {

void PlacedOutputs::Note(std::string target, platform::PlacedOutput output) {
  const std::lock_guard<std::mutex> lock(mutex_);
  placed_.push_back({std::move(target), std::move(output)});
}

bool PlacedOutputs::Placing(unsigned long long output, const platform::PlacementStep& step) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto noted =
      std::find_if(notes_.rbegin(), notes_.rend(), [output](const auto& n) { return n.first == output; });
  // The newest entry for this number carries its note, so later steps update that note.
  if (noted != notes_.rend()) return !records_ || records_->Step(noted->second, step);
  if (!records_ || !records_->Keeping()) {
    // An empty note name still marks the output as seen, so its later steps go through the line
    // above.
    notes_.emplace_back(output, std::string());
    return true;
  }
  std::string note = records_->Placing(step);
  // An empty name means the note was not written, so the step is refused.
  if (note.empty()) return false;
  notes_.emplace_back(output, std::move(note));
  return true;
}

void PlacedOutputs::TakeBack() {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Once the outcome is decided, the outputs stay and only the kept files go.
  if (answering_) return ReleaseLocked();
  // The last first: an output placed twice under one name puts back the file the first replaced.
  for (auto placed = placed_.rbegin(); placed != placed_.rend(); ++placed) platform::TakeBackOutput(placed->output);
  placed_.clear();
  SettleNotesLocked();
}

bool PlacedOutputs::Answering() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (records_) {
    for (auto note = notes_.begin(); note != notes_.end(); ++note) {
      if (records_->Answering(note->second)) continue;
      // Unmarks the notes already marked, so all of the call's notes stay undecided together.
      for (auto marked = notes_.begin(); marked != note; ++marked) records_->Answering(marked->second, false);
      return false;
    }
  }
  answering_ = true;
  return true;
}

void PlacedOutputs::Release() {
  const std::lock_guard<std::mutex> lock(mutex_);
  ReleaseLocked();
}

void PlacedOutputs::ReleaseLocked() {
  for (const Output& placed : placed_) {
    if (platform::DropKept(placed.output)) continue;
    fprintf(stderr, "KDLWrapperService: il file sostituito da %s resta accanto come %s\n", placed.target.c_str(),
            placed.output.kept->name.c_str());
  }
  placed_.clear();
  answering_ = false;
  // Notes go only after the files are dealt with.
  SettleNotesLocked();
}

void PlacedOutputs::SettleNotesLocked() {
  if (records_)
    for (const auto& note : notes_) records_->Settled(note.second);
  notes_.clear();
}

}  // namespace wrapperservice
