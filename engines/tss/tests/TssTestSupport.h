// What the time-stamp engine's tests share: checking tokens with the openssl command line, and a
// loopback port that refuses connections.
#pragma once

#include <openssl/pkcs7.h>

#include <string>

namespace tsstest {

// True when `openssl ts -verify` accepts token as a time stamp of data issued under the test
// PKI's CA; its output goes to *output when given.
bool OpensslVerifies(const std::string& data, const PKCS7* token, std::string* output = nullptr);

// A TCP socket bound to a free port of 127.0.0.1, whose number goes to *port; throws
// std::runtime_error when none can be had.
int BindLoopback(int* port);

// A loopback port bound but not listening: connections to it are refused at once.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int Port() const { return port_; }

 private:
  int socket_ = -1;
  int port_ = 0;
};

}  // namespace tsstest
