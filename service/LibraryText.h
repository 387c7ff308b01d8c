// Text of the security library as the service hands it on, to the bus or to its menu.
#pragma once
#include <QByteArray>
#include <QString>

namespace wrapperservice {

// UTF-8, or byte for byte as Latin-1 where it is not: a stray byte is kept, never dropped.
// Null for no text.
inline QString LibraryText(const char* text) {
  if (!text) return {};
  const QByteArray bytes(text);
  const QString s = QString::fromUtf8(bytes);
  return s.contains(QChar::ReplacementCharacter) ? QString::fromLatin1(bytes) : s;
}

}  // namespace wrapperservice
