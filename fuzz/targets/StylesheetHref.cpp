// The stylesheet instruction of a document handed to Vedrix for a batch signature: the address
// its stylesheet is then downloaded from.
#include <QByteArray>
#include <QString>

#include <cstdint>

#include "fuzz/FuzzSupport.h"
#include "viewers/common/Stylesheet.h"
#include "viewers/common/ViewerCodes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray xml(reinterpret_cast<const char*>(data), qsizetype(size));
  const QString untouched = QStringLiteral("\x01");
  QString href = untouched;
  const int result = viewers::FindStylesheetHref(xml, href);
  if (result != 0 && result != viewers::STYLESHEET_NOT_SEARCHABLE) fuzzsupport::Fail("an unknown result");
  if (result != 0 && href != untouched) fuzzsupport::Fail("an address from a document that does not parse");
  if (href != untouched && href.contains(QLatin1Char('"'))) fuzzsupport::Fail("an address past its closing quote");
  return 0;
}
