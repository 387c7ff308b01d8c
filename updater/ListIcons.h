// The pictures of the update window: one per step of a run ("KPS" ... "KAB"), one per file type
// ("F1" to "F15"), 18 by 18 pixels, and the window's emblem. Drawn here, not loaded.
#pragma once
#include <QIcon>
#include <QPixmap>
#include <QStringList>

namespace updatra {

inline constexpr int LIST_ICON_SIZE = 18;

// The 23 keys in the image list's order.
QStringList ListIconKeys();
// Null for a key that has no picture.
QIcon ListIcon(const QString& key);
QPixmap EmblemPixmap(int size);

}  // namespace updatra
