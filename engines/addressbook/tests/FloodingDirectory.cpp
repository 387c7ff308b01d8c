#include "engines/addressbook/tests/FloodingDirectory.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "engines/addressbook/tests/PabTestPeople.h"

namespace pabtest {
namespace {

// BER, as LDAP writes it: definite lengths, short form below 128.
std::string Length(size_t n) {
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  std::string bytes;
  for (; n > 0; n >>= 8) bytes.insert(bytes.begin(), static_cast<char>(n & 0xff));
  return static_cast<char>(0x80 | bytes.size()) + bytes;
}

std::string Tlv(unsigned char tag, const std::string& value) { return static_cast<char>(tag) + Length(value.size()) + value; }

std::string Attribute(const std::string& type, const std::string& value) {
  return Tlv(0x30, Tlv(0x04, type) + Tlv(0x31, Tlv(0x04, value)));
}

// A SearchResultEntry of message id (its INTEGER's content bytes as the request carried them).
std::string Entry(const std::string& id, size_t number, size_t bytes) {
  const std::string cn = "Voce " + std::to_string(number);
  const std::string attributes =
      Attribute("cn", cn) + Attribute("mail", "voce" + std::to_string(number) + "@prova.it") +
      Attribute("description", std::string(bytes, 'x'));
  return Tlv(0x30, Tlv(0x02, id) + Tlv(0x64, Tlv(0x04, "cn=" + cn + ",ou=people,dc=prova,dc=it") + Tlv(0x30, attributes)));
}

bool ReadAll(int fd, std::string& into, size_t n) {
  while (n > 0) {
    char buffer[4096];
    const ssize_t got = read(fd, buffer, std::min(n, sizeof buffer));
    if (got <= 0) return false;
    into.append(buffer, static_cast<size_t>(got));
    n -= static_cast<size_t>(got);
  }
  return true;
}

// The message id of the next request on the connection; empty when none could be read.
std::string RequestId(int fd) {
  std::string head;
  if (!ReadAll(fd, head, 2) || head[0] != 0x30) return {};
  size_t length = static_cast<unsigned char>(head[1]);
  if (length & 0x80) {
    std::string digits;
    if (!ReadAll(fd, digits, length & 0x7f)) return {};
    length = 0;
    for (unsigned char d : digits) length = length << 8 | d;
  }
  std::string body;
  if (!ReadAll(fd, body, length) || body.size() < 3 || body[0] != 0x02) return {};
  return body.substr(2, static_cast<unsigned char>(body[1]));
}

bool SendAll(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace

FloodingDirectory::FloodingDirectory(size_t entryBytes, size_t entries, size_t declaredBytes)
    : entryBytes_(entryBytes), entries_(entries), declaredBytes_(declaredBytes) {
  listener_ = BoundLoopbackSocket(&server_);
  if (listen(listener_, 4) != 0) {
    close(listener_);
    throw std::runtime_error("cannot listen on " + server_);
  }
  thread_ = std::thread([this] { Serve(); });
}

FloodingDirectory::~FloodingDirectory() {
  // Both wake the thread: the accept fails, and so does a read or write on the connection.
  shutdown(listener_, SHUT_RDWR);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    if (connection_ >= 0) shutdown(connection_, SHUT_RDWR);
  }
  thread_.join();
  close(listener_);
}

void FloodingDirectory::Serve() {
  for (;;) {
    const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) {
        close(connection);
        return;
      }
      connection_ = connection;
    }
    Answer(connection);
    std::lock_guard<std::mutex> lock(mutex_);
    connection_ = -1;
    close(connection);
  }
}

// The first request is taken for the search; once the entries are sent, the connection is held
// until the client closes it.
void FloodingDirectory::Answer(int connection) {
  const std::string id = RequestId(connection);
  if (id.empty()) return;
  if (declaredBytes_ > 0) {
    // The head of a SearchResultEntry of that length.
    if (!SendAll(connection, "\x30" + Length(declaredBytes_) + Tlv(0x02, id) + "\x64" + Length(declaredBytes_ - 8)))
      return;
  }
  for (size_t n = 1; declaredBytes_ == 0 && (entries_ == 0 || n <= entries_); ++n)
    if (!SendAll(connection, Entry(id, n, entryBytes_))) return;
  while (!RequestId(connection).empty()) {
  }
}

}  // namespace pabtest
