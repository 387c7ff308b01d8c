// Items of the resource library as the desktop programs take them: by kind and number.
#pragma once

#include <QByteArray>
#include <QIcon>
#include <QString>

namespace clientkit {

enum ResourceKind { RESOURCE_ICON = 3, RESOURCE_MENU = 4, RESOURCE_DIALOG = 5, RESOURCE_STRING = 6 };

struct ResourceItem {
    QIcon icon;               // RESOURCE_ICON; null in a program without a GUI application
    QByteArray templateText;  // RESOURCE_MENU, RESOURCE_DIALOG
    QString text;             // RESOURCE_STRING, at most 260 characters
};

// String number id, at most 1024 characters; empty when there is none or the library is not
// loaded.
QString LoadResString(int id);
// True for the kinds above and for 2 and 16 (which take nothing); false, item untouched, for
// any other kind. A missing item leaves its field empty.
bool LoadResourceItem(int kind, int id, ResourceItem& item);

}  // namespace clientkit
