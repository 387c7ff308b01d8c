/*
 * Opens a loopback TCP listener that is never accepted from, and sets the port only when every
 * step succeeded, so Port() stays 0 after any failure. For NeverConnects a second socket connects
 * first and takes the place a backlog of 0 leaves, so later clients are not let in. Both sockets
 * stay open until destruction.
 */
#include "testing/peers/SilentPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lumadex::testsupport {

SilentPort::SilentPort(Kind kind) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port asks the kernel for a free one, which getsockname then reads back into
  // address.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const int backlog = kind == Kind::NeverConnects ? 0 : 4;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, backlog) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return;
  if (kind == Kind::TakesAndNeverAnswers) {
    port_ = ntohs(address.sin_port);
    return;
  }
  // The one connection a backlog of 0 takes, never accepted.
  filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) port_ = ntohs(address.sin_port);
}

SilentPort::~SilentPort() {
  if (filler_ >= 0) close(filler_);
  if (listener_ >= 0) close(listener_);
}

std::string SilentPort::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace lumadex::testsupport
