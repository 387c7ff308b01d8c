/*
 * Implements the shared test helpers. OpensslVerifies writes the data and the DER-encoded token
 * into a temporary folder and runs `openssl ts -verify` against the shared test PKI's CA.
 * BindLoopback binds a TCP socket to a kernel-chosen loopback port. RefusingPort holds such a
 * socket, without listening, for its lifetime.
 */
#include "engines/tss/tests/TssTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "testing/TempDir.h"
#include "testing/TestPki.h"

namespace tsstest {

bool OpensslVerifies(const std::string& data, const PKCS7* token, std::string* output) {
  if (token == nullptr) return false;
  TempDir dir;
  std::ofstream(dir / "data.bin", std::ios::binary) << data;
  unsigned char* der = nullptr;
  // With der null, i2d_PKCS7 allocates the buffer itself, and OPENSSL_free releases it below.
  int length = i2d_PKCS7(const_cast<PKCS7*>(token), &der);
  if (length <= 0) return false;
  std::ofstream(dir / "token.der", std::ios::binary).write(reinterpret_cast<char*>(der), length);
  OPENSSL_free(der);
  int status = -1;
  std::string out = lumadex::testsupport::RunTool(
      {"openssl", "ts", "-verify", "-data", dir / "data.bin", "-in", dir / "token.der", "-token_in", "-CAfile",
       lumadex::testsupport::SharedTestPki().CertPem("ca")},
      &status);
  if (output != nullptr) *output = out;
  // Both are needed: a zero exit status and the "Verification: OK" line in the output.
  return status == 0 && out.find("Verification: OK") != std::string::npos;
}

int BindLoopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port stays zero from the value-initialisation, so bind picks a free port; getsockname then
  // reads back which one.
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("cannot bind a loopback port");
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// The socket is never listened on, so connections to port_ are refused.
RefusingPort::RefusingPort() { socket_ = BindLoopback(&port_); }

RefusingPort::~RefusingPort() {
  if (socket_ >= 0) close(socket_);
}

}  // namespace tsstest
