#include "basket/DocumentCheck.h"

#include <QTemporaryFile>

#include <unistd.h>

#include "basket/BasketNames.h"
#include "clientkit/core/ClientTempFiles.h"
#include "clientkit/core/QVWrapperClient.h"
#include "platform/OutsideFile.h"

namespace batchor {

int CheckDocument(const QDBusConnection& bus, const QByteArray& content, int docType, CheckedDocument& checked) {
  checked = CheckedDocument();
  // Only a readable regular file can be signed; a FIFO, a device, a folder or a missing path is
  // refused before the service (which would answer for it as for a plain document) is asked.
  if (docType == 2) {
    const int fd = platform::OpenOutsideFile(content.constData());
    if (fd < 0) return BAD_ARGUMENT;
    close(fd);
  }
  clientkit::CQVWrapperClient client(nullptr, bus);
  if (client.Create() != 0) return NO_SERVICE;

  QTemporaryFile temporary(clientkit::WorkingCopyPattern(clientkit::WorkingCopyFolder()));
  QString path;
  int result = BASKET_OK;
  if (docType == 1) {
    if (!temporary.open() || temporary.write(content) != content.size() || !temporary.flush()) result = BAD_ARGUMENT;
    path = temporary.fileName();
  } else {
    path = QString::fromUtf8(content);
  }
  if (result == BASKET_OK) {
    QString err;
    result = client.GetFileTypeP7(path, checked.encoding, checked.kind, checked.detached, err);
    // A file that is no envelope joins the basket as a plain document.
    if (result == clientkit::NOT_PKCS7) result = BASKET_OK;
    if (result == BASKET_OK && (checked.kind < 0 || checked.kind > 7)) result = KIND_OUT_OF_RANGE;
  }
  if (docType == 1) temporary.remove();
  client.Close();
  return result;
}

}  // namespace batchor
