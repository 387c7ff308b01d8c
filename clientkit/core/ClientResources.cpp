/*
 * Fetches strings, icons and menu or dialog templates from the platform resource library by kind
 * and number, cutting strings to fixed lengths.
 */
#include "clientkit/core/ClientResources.h"

#include "platform/ResourceLibrary.h"

namespace clientkit {

QString LoadResString(int id)
{
    return QString::fromStdString(platform::ResourceString(id)).left(1024);
}

bool LoadResourceItem(int kind, int id, ResourceItem& item)
{
    switch (kind) {
    case RESOURCE_ICON: item.icon = platform::ResourceIcon(id); return true;
    case RESOURCE_MENU: item.templateText = platform::ResourceTemplate("menus", id); return true;
    case RESOURCE_DIALOG: item.templateText = platform::ResourceTemplate("dialogs", id); return true;
    // A string item is cut twice: first to 1024 characters by LoadResString, then to 260 for the
    // item's field.
    case RESOURCE_STRING: item.text = LoadResString(id).left(260); return true;
    case 2:
    // These two kinds are accepted and fill no field.
    case 16: return true;
    default: return false;
    }
}

}  // namespace clientkit
