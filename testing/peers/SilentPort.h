// A port of 127.0.0.1 that never answers, for the bounds of a client's waits.
#pragma once

#include <string>

namespace lumadex::testsupport {

class SilentPort {
 public:
  enum class Kind {
    // Connections are taken into the backlog and never read or answered.
    TakesAndNeverAnswers,
    // The backlog is full: the first packet of every further connection is dropped, again and
    // again, and no connection comes about.
    NeverConnects,
  };
  explicit SilentPort(Kind kind);
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  // 0 when the port could not be made.
  int Port() const { return port_; }
  std::string Url(const std::string& path = "/") const;

 private:
  int listener_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

}  // namespace lumadex::testsupport
