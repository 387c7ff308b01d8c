// The stylesheet instruction of a document handed to Vedrix for a batch signature: the address
// its stylesheet is then downloaded from.
//
// Most changes to a document make it one that does not parse, and the search behind the parser
// would mostly see the seeds unchanged. An input that does not begin with "<" describes the nodes
// before the document's element instead, parted by zero bytes, which the target writes around:
// a piece that begins with "s" is a stylesheet instruction holding the rest, "p" another
// instruction, "c" a comment; any other piece is the address of a stylesheet instruction.
#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>

#include "fuzz/FuzzSupport.h"
#include "viewers/common/Stylesheet.h"
#include "viewers/common/ViewerCodes.h"

namespace {

QByteArray WrittenDocument(const QByteArray& description) {
  QByteArray xml;
  for (const QByteArray& piece : description.split('\0')) {
    const QByteArray rest = piece.mid(1);
    switch (piece.isEmpty() ? '\0' : piece[0]) {
      case 's': xml += "<?xml-stylesheet " + rest + "?>"; break;
      case 'p': xml += "<?altro " + rest + "?>"; break;
      case 'c': xml += "<!--" + rest + "-->"; break;
      default: xml += "<?xml-stylesheet type=\"text/xsl\" href=\"" + piece + "\"?>"; break;
    }
  }
  return xml + "<documento/>";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QByteArray xml(reinterpret_cast<const char*>(data), qsizetype(size));
  if (!xml.startsWith('<')) xml = WrittenDocument(xml);
  const QString untouched = QStringLiteral("\x01");
  QString href = untouched;
  const int result = viewers::FindStylesheetHref(xml, href);
  if (result != 0 && result != viewers::STYLESHEET_NOT_SEARCHABLE) fuzzsupport::Fail("an unknown result");
  if (result != 0 && href != untouched) fuzzsupport::Fail("an address from a document that does not parse");
  if (href != untouched && href.contains(QLatin1Char('"'))) fuzzsupport::Fail("an address past its closing quote");
  return 0;
}
