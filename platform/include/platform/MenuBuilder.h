// Menus and toolbars built from the templates of the resource library. Every command action
// carries its command id; a separator or a pop-up carries none.
#pragma once
#include <QByteArray>

#include <functional>

#include <string>

class QAction;
class QMenu;
class QToolBar;
class QWidget;

namespace platform {

// A menu template as one menu whose entries are its top-level pop-ups, as a menu handle was:
// add its actions to a menu bar, or take one pop-up (SubMenu) as a context menu. Null with the
// reason (naming the template) when missing or refused (an item without id, a text longer than
// 259 bytes).
QMenu* BuildMenu(int id, QWidget* parent, std::string* error = nullptr);
QMenu* BuildMenuFromTemplate(const QByteArray& text, const std::string& name, QWidget* parent,
                             std::string* error = nullptr);
// The pop-up at that position of the menu; null when there is none.
QMenu* SubMenu(const QMenu* menu, int position);

// A toolbar: buttons in template order with their command ids, separators between, each
// button's image cut from the template's strip bitmap (magenta transparent) and its tool tip
// taken from the text of its command's number (the part after "\n").
QToolBar* BuildToolBar(int id, QWidget* parent, std::string* error = nullptr);

// The command id an action carries; -1 for a separator, a pop-up or any other action.
int CommandOf(const QAction* action);
// Every command action of a menu (its pop-ups included) or a toolbar, with its command.
void ForEachCommand(const QWidget* menuOrToolBar, const std::function<void(QAction*, int)>& fn);
// The first action carrying that command in a menu (its pop-ups included) or a toolbar.
QAction* FindCommand(const QWidget* menuOrToolBar, int command);

}  // namespace platform
