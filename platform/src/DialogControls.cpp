/*
 * Tags Qt widgets with an integer id kept as a dynamic property, then finds them by that id among
 * a dialog's descendants and reads or writes their text as UTF-8, choosing the accessor by the
 * widget's class. SetControlId must run on a widget before the other calls can find it.
 */
#include "platform/DialogControls.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QWidget>

namespace platform {

void SetControlId(QWidget* control, int id) { control->setProperty(CONTROL_ID_PROPERTY, id); }

QWidget* FindControl(QWidget* dialog, int id) {
  if (!dialog) return nullptr;
  for (QWidget* w : dialog->findChildren<QWidget*>()) {
    QVariant v = w->property(CONTROL_ID_PROPERTY);
    // The validity check keeps untagged widgets out: their property converts to 0 and would
    // otherwise match id 0.
    if (v.isValid() && v.toInt() == id) return w;
  }
  return nullptr;
}

bool SetControlText(QWidget* dialog, int id, const std::string& text) {
  QWidget* w = FindControl(dialog, id);
  QString t = QString::fromUtf8(text.c_str());
  // A missing control gives null, which no cast matches, so it ends in false like an unsupported
  // class.
  if (auto* l = qobject_cast<QLabel*>(w)) l->setText(t);
  else if (auto* b = qobject_cast<QAbstractButton*>(w)) b->setText(t);
  else if (auto* g = qobject_cast<QGroupBox*>(w)) g->setTitle(t);
  else if (auto* e = qobject_cast<QLineEdit*>(w)) e->setText(t);
  else if (auto* pe = qobject_cast<QPlainTextEdit*>(w)) pe->setPlainText(t);
  else if (auto* te = qobject_cast<QTextEdit*>(w)) te->setPlainText(t);
  else if (auto* c = qobject_cast<QComboBox*>(w)) c->setCurrentText(t);
  else return false;
  return true;
}

std::string GetControlText(QWidget* dialog, int id) {
  QWidget* w = FindControl(dialog, id);
  // Stays empty when nothing matches, so an absent control reads the same as an empty one.
  QString t;
  if (auto* l = qobject_cast<QLabel*>(w)) t = l->text();
  else if (auto* b = qobject_cast<QAbstractButton*>(w)) t = b->text();
  else if (auto* g = qobject_cast<QGroupBox*>(w)) t = g->title();
  else if (auto* e = qobject_cast<QLineEdit*>(w)) t = e->text();
  else if (auto* pe = qobject_cast<QPlainTextEdit*>(w)) t = pe->toPlainText();
  else if (auto* te = qobject_cast<QTextEdit*>(w)) t = te->toPlainText();
  else if (auto* c = qobject_cast<QComboBox*>(w)) t = c->currentText();
  return t.toStdString();
}

}  // namespace platform
