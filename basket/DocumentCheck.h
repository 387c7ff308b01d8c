// What a document offered to the basket is, as the signing service sees it: a content is written
// to a temporary file for the question, because the service examines files.
#pragma once

#include <QByteArray>
#include <QDBusConnection>

#include "basket/BasketModel.h"

namespace batchor {

// content: the bytes (docType 1) or the path (2; 6005 when it names no readable regular file).
// 0 accepted (also a file that is no envelope);
// 6004 the service cannot be reached; -1 a kind outside 0 to 7; else the service's code. A
// temporary file is gone again whatever the answer; the service's login session ends with
// every check.
int CheckDocument(const QDBusConnection& bus, const QByteArray& content, int docType, CheckedDocument& checked);

}  // namespace batchor
