#include "library/core/RecipientList.h"

#include <openssl/x509.h>

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engines/common/HexCodec.h"
#include "library/core/Log.h"

int DecodeRecipientList(const char* list, int length, stack_st_X509* recipients) {
  if (!list || length <= 0 || !recipients) return 0;
  // The engine's length counts the closing zero; never read past it when the zero is missing.
  std::string_view text(list, strnlen(list, static_cast<size_t>(length)));
  std::vector<unsigned char> der(RECIPIENT_CERT_MAX_BYTES);
  int pushed = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    // Decoding stops at the first character that is not a digit, so only that run counts.
    size_t digits = 0;
    while (digits < piece.size() && isxdigit(static_cast<unsigned char>(piece[digits]))) ++digits;
    if (digits / 2 > der.size()) {
      WriteLog(LOG_LEVEL_ERROR, 0, "Destinatario scartato: certificato di %zu byte oltre il limite di %d", digits / 2,
               RECIPIENT_CERT_MAX_BYTES);
      continue;
    }
    std::string hex(piece.substr(0, digits));
    int size = HexToBin(hex.data(), der.data());
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, size);
    if (!cert) continue;
    if (!sk_X509_push(recipients, cert)) {
      X509_free(cert);
      continue;
    }
    ++pushed;
  }
  return pushed;
}
