/*
 * Builds Qt menus and toolbars from JSON templates, tagging each command action with its numeric
 * id in a dynamic property that the lookup helpers read back. Each build checks it is on the GUI
 * thread, parses the template, and runs inside Guarded with the caller's error string. Toolbar
 * buttons take icons cut from a resource bitmap strip. Their tooltips come from the part of the
 * command's resource string after its first newline.
 */
#include "platform/MenuBuilder.h"

#include <QAction>
#include <QBitmap>
#include <QJsonArray>
#include <QMenu>
#include <QToolBar>
#include <QToolButton>

#include <memory>

#include "TemplateReader.h"
#include "platform/ResourceLibrary.h"

namespace platform {
namespace {

using templates::CheckedText;
using templates::Guarded;
using templates::Refuse;
using templates::RequiredId;

// The property the command id travels in; an action without it is no command.
const char* const COMMAND_PROPERTY = "commandId";

// Items: {"id", "text"} a command, {"separator": true}, {"text", "items": [...]} a pop-up.
void AddItems(QMenu* menu, const QJsonArray& items, const std::string& name, const std::string& path) {
  int index = 0;
  for (const QJsonValue& value : items) {
    // Item positions count from 1 and nest, so the first item of the second item's pop-up is
    // reported as /2/1.
    std::string where = path + "/" + std::to_string(++index);
    QJsonObject item = value.toObject();
    if (!value.isObject()) Refuse(name, "voce " + where + ": non è un oggetto");
    // Separators are checked before the text, so they need no text or id.
    if (item.value(QLatin1String("separator")).toBool()) {
      menu->addSeparator();
      continue;
    }
    QString text = CheckedText(item, "text", name, "voce " + where);
    if (item.contains(QLatin1String("items"))) {
      QMenu* popup = menu->addMenu(text);
      AddItems(popup, item.value(QLatin1String("items")).toArray(), name, where);
      continue;
    }
    int id = RequiredId(item, "id", name, "voce " + where);
    QAction* action = menu->addAction(text);
    action->setProperty(COMMAND_PROPERTY, id);
  }
}

QMenu* MakeMenu(const QByteArray& text, const std::string& name, QWidget* parent) {
  templates::RequireGuiThread(name);
  QJsonObject root = templates::ParseTemplate(text, name);
  // The menu stays in a unique_ptr until the build finishes, so a build that leaves early by an
  // exception frees the half-made menu and its children.
  auto menu = std::make_unique<QMenu>(parent);
  menu->setObjectName(QString::fromStdString(name));
  AddItems(menu.get(), root.value(QLatin1String("items")).toArray(), name, "");
  return menu.release();
}

// The strip's images are square tiles as high as the strip, side by side.
QList<QIcon> CutStrip(const QPixmap& strip, int tile) {
  QList<QIcon> icons;
  if (strip.isNull() || tile <= 0) return icons;
  // Magenta pixels become transparent. Tiles run left to right and a partial last tile is dropped,
  // e.g. a strip 100 wide with tiles of 16 gives 6 icons.
  QBitmap mask = QBitmap::fromImage(strip.toImage().createMaskFromColor(qRgb(255, 0, 255), Qt::MaskInColor));
  QPixmap clear = strip;
  clear.setMask(mask);
  for (int x = 0; x + tile <= strip.width(); x += tile) icons.append(QIcon(clear.copy(x, 0, tile, strip.height())));
  return icons;
}

QToolBar* MakeToolBar(const QByteArray& text, const std::string& name, QWidget* parent) {
  templates::RequireGuiThread(name);
  QJsonObject root = templates::ParseTemplate(text, name);
  QJsonArray size = root.value(QLatin1String("buttonSize")).toArray();
  int bitmap = RequiredId(root, "bitmap", name, "immagini");
  int imageSize = RequiredId(root, "imageSize", name, "immagini");
  if (size.size() != 2) Refuse(name, "dimensioni dei pulsanti mancanti");
  QSize button(size[0].toInt(), size[1].toInt());
  QList<QIcon> images = CutStrip(ResourceBitmap(bitmap), imageSize);

  auto bar = std::make_unique<QToolBar>(parent);
  bar->setObjectName(QString::fromStdString(name));
  bar->setIconSize(QSize(imageSize, imageSize));
  int image = 0;
  for (const QJsonValue& value : root.value(QLatin1String("buttons")).toArray()) {
    if (!value.isDouble()) Refuse(name, "pulsante senza identificativo");
    int id = value.toInt();
    if (id == 0) {  // a separator, as in the Windows toolbar resource
      bar->addSeparator();
      continue;
    }
    // Only command buttons consume strip images, in order. Separators take none, and buttons past
    // the strip's end get no icon.
    QAction* action = bar->addAction(image < images.size() ? images[image] : QIcon(), QString());
    ++image;
    action->setProperty(COMMAND_PROPERTY, id);
    std::string prompt = ResourceString(id);
    size_t newline = prompt.find('\n');
    // A prompt like "Opens a file\nOpen" gives the tip "Open", and a prompt without a newline
    // gives no tip.
    const QString tip = newline != std::string::npos ? QString::fromStdString(prompt.substr(newline + 1)) : QString();
    if (!tip.isEmpty()) action->setToolTip(tip);
    if (QWidget* widget = bar->widgetForAction(action)) {
      widget->setFixedSize(button);
      // The button shows only its image: screen readers and accessibility tools name it by its tip.
      widget->setAccessibleName(tip);
    }
  }
  return bar.release();
}

}  // namespace

QMenu* BuildMenuFromTemplate(const QByteArray& text, const std::string& name, QWidget* parent, std::string* error) {
  return Guarded([&] { return MakeMenu(text, name, parent); }, error);
}

QMenu* BuildMenu(int id, QWidget* parent, std::string* error) {
  return BuildMenuFromTemplate(ResourceTemplate("menus", id), "menu" + std::to_string(id), parent, error);
}

QMenu* SubMenu(const QMenu* menu, int position) {
  if (!menu || position < 0) return nullptr;
  QList<QAction*> actions = menu->actions();
  // Position counts every action, separators included, and a position that is not a pop-up gives
  // null.
  return position < actions.size() ? actions[position]->menu() : nullptr;
}

QToolBar* BuildToolBar(int id, QWidget* parent, std::string* error) {
  std::string name = "toolbar" + std::to_string(id);
  return Guarded([&] { return MakeToolBar(ResourceTemplate("toolbars", id), name, parent); }, error);
}

int CommandOf(const QAction* action) {
  QVariant id = action ? action->property(COMMAND_PROPERTY) : QVariant();
  // -1 marks an action without the property, such as a pop-up or separator.
  return id.isValid() ? id.toInt() : -1;
}

void ForEachCommand(const QWidget* menuOrToolBar, const std::function<void(QAction*, int)>& fn) {
  if (!menuOrToolBar) return;
  // Pop-up actions are recursed into and never reported themselves.
  for (QAction* action : menuOrToolBar->actions()) {
    if (QMenu* popup = action->menu()) {
      ForEachCommand(popup, fn);
    } else if (int command = CommandOf(action); command >= 0) {
      fn(action, command);
    }
  }
}

QAction* FindCommand(const QWidget* menuOrToolBar, int command) {
  if (!menuOrToolBar) return nullptr;
  // Search is depth first in action order, so a match inside an earlier pop-up wins over a later
  // top-level one.
  for (QAction* action : menuOrToolBar->actions()) {
    if (CommandOf(action) == command) return action;
    if (QMenu* popup = action->menu())
      if (QAction* found = FindCommand(popup, command)) return found;
  }
  return nullptr;
}

}  // namespace platform
