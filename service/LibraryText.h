// Text of the security library as the service hands it on, to the bus or to its menu.
#pragma once
#include <QString>

#include <string_view>

#include "library/core/JavaText.h"

namespace wrapperservice {

// UTF-8, where a byte that begins no valid sequence stands for its Latin-1 character: a stray
// byte is kept, never dropped, and the rest of the text stays as it is. Null for no text.
inline QString LibraryText(const char* text) {
  if (!text) return {};
  return QString::fromStdU16String(LibraryTextToJava(std::string_view(text)));
}

}  // namespace wrapperservice
