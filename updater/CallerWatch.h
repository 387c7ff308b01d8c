// The program that started a client run (the caller): whether it still runs, holding its bus
// name while its files are replaced, and starting it again.
#pragma once
#include <string>

namespace updatra {

// The caller's well-known bus name; a few programs of the suite own a name other than their
// program file's.
std::string CallerBusName(const std::string& caller);

// True while the caller runs: its bus name has an owner, or a process of this user runs
// folder/caller. A probe that cannot tell counts as running.
bool CallerRunning(const std::string& folder, const std::string& caller);

// Owns the caller's bus name on the session bus for as long as it lives, so that no call
// activates a half-updated server.
class BusNameHold {
 public:
  explicit BusNameHold(std::string name);
  ~BusNameHold();
  BusNameHold(const BusNameHold&) = delete;
  BusNameHold& operator=(const BusNameHold&) = delete;
  bool Held() const { return held_; }

 private:
  std::string name_;
  bool held_ = false;
};

// Starts the caller again, never through a shell: a bus server through bus activation, any
// other program from folder/caller.
bool RestartCaller(const std::string& folder, const std::string& caller);

}  // namespace updatra
