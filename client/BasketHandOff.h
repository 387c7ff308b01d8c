// The hand-off of a multiple selection to the basket server: the selected files are sent as one
// basket of paths, the person reviews and signs them in the server's frame, and the signed files
// come back into the list.
#pragma once

#include <QDBusConnection>

namespace kdl {

class CKDLApp;
class CRowListView;

// The server's operation type of a signature command's operation; -1 when it has no basket form.
int BasketOperationType(int operation);

// The whole exchange for operation (10, 40, 110, 120, 130, 140) over the list's selection. Every
// outcome ends in a message box; the server's basket is closed only when it was ours.
void SendToBasket(CKDLApp& app, CRowListView& list, int operation,
                  const QDBusConnection& bus = QDBusConnection::sessionBus());

}  // namespace kdl
