/*
 * Codes travel in the OpenSSL error queue as ERR_LIB_USER errors tagged with the MARK text. Raised
 * accepts only errors that carry this exact tag.
 */
#include "engines/common/TokenFailure.h"

#include <openssl/err.h>

#include <cstring>

namespace {

constexpr const char* MARK = "token-failure";

bool Raised(unsigned long error, const char* data, int flags) {
  return error != 0 && ERR_GET_LIB(error) == ERR_LIB_USER && (flags & ERR_TXT_STRING) && data &&
         strcmp(data, MARK) == 0;
}

}  // namespace

void RaiseTokenFailure(int code) {
  if (code <= 0 || code > ERR_REASON_MASK) return;
  ERR_raise_data(ERR_LIB_USER, code, "%s", MARK);
}

int PeekTokenFailure() {
  const char* data = nullptr;
  int flags = 0;
  const unsigned long error = ERR_peek_last_error_all(nullptr, nullptr, nullptr, &data, &flags);
  return Raised(error, data, flags) ? ERR_GET_REASON(error) : 0;
}

// Drains the whole queue and keeps the last tagged code found.
int TakeTokenFailure() {
  int code = 0;
  const char* data = nullptr;
  int flags = 0;
  while (unsigned long error = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags))
    if (Raised(error, data, flags)) code = ERR_GET_REASON(error);
  return code;
}
