/*
 * Builds Qt dialogs from JSON templates that describe Windows-style dialogs: a font, a size,
 * window styles, and a list of controls placed in dialog units. Build checks each field and
 * reports problems through Refuse, naming the template and the control concerned;
 * BuildDialogFromTemplate runs it inside templates::Guarded with an error string. Sizes are
 * converted to pixels with base units taken from the template's font, and those units are stored
 * on the dialog so MapDialogRect can convert more rectangles later. Buttons with IDOK or IDCANCEL
 * close the dialog with their own id, and Escape closes it with IDCANCEL.
 */
#include "platform/DialogBuilder.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTreeWidget>

#include <cmath>
#include <memory>
#include <set>

#include "TemplateReader.h"
#include "platform/DialogControls.h"
#include "platform/MessageBox.h"
#include "platform/ResourceLibrary.h"

namespace platform {
namespace {

using templates::CheckedText;
using templates::Refuse;
using templates::RequiredId;

// Name of the dynamic property that holds a dialog's base units as a QSize.
const char* const BASE_UNITS_PROPERTY = "dialogBaseUnits";

// Every style a template may name; any other is refused.
const std::set<QString> DIALOG_STYLES = {"popup", "child", "caption", "sysmenu", "modalframe", "visible",
                                         "centre", "setforeground", "systemmodal"};
const std::set<QString> CONTROL_STYLES = {"hidden", "disabled", "default", "right", "center", "report",
                                          "singlesel", "multiline", "readonly", "password"};

// The fonts the templates were drawn with are the Windows dialog fonts; here they become the
// desktop's sans-serif face at the same point size.
QFont TemplateFont(const QJsonObject& root, const std::string& name) {
  // With no "font" key the template gets 8-point MS Shell Dlg, which is mapped below like any
  // other Windows face.
  QString family = QStringLiteral("MS Shell Dlg");
  double points = 8;
  QJsonValue value = root.value(QLatin1String("font"));
  if (!value.isUndefined()) {
    QJsonArray font = value.toArray();
    // A font must be given as a name and a positive point size.
    if (font.size() != 2 || !font[0].isString() || !font[1].isDouble() || font[1].toDouble() <= 0)
      Refuse(name, "carattere non valido (atteso [nome, punti])");
    family = font[0].toString();
    points = font[1].toDouble();
  }
  static const std::set<QString> windowsFaces = {"MS Shell Dlg", "MS Shell Dlg 2", "MS Sans Serif",
                                                 "Microsoft Sans Serif", "Tahoma"};
  // Starting from the application font keeps its other attributes; only the family and size are
  // set.
  QFont font(QApplication::font());
  if (windowsFaces.count(family)) {
    font.setFamily(QStringLiteral("Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
  } else {
    font.setFamily(family);
  }
  font.setPointSizeF(points);
  return font;
}

// The Windows rule: average width of the Latin letters, and the font's height.
QSize BaseUnits(const QFont& font) {
  QFontMetrics metrics(font);
  // For example, if the 52 letters take 300 pixels, 300 / 26 = 11 and (11 + 1) / 2 = 6, which is
  // the average width of 5.77 rounded.
  int width = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  return QSize((width / 26 + 1) / 2, metrics.height());
}

QRect ToPixels(const QRect& units, const QSize& base) {
  // A horizontal unit is a quarter of the base width and a vertical unit an eighth of the base
  // height. With base 6×13, x 10 gives lround(15.0) = 15 and y 8 gives 13.
  auto x = [&](int v) { return static_cast<int>(std::lround(v * base.width() / 4.0)); };
  auto y = [&](int v) { return static_cast<int>(std::lround(v * base.height() / 8.0)); };
  return QRect(x(units.x()), y(units.y()), x(units.width()), y(units.height()));
}

// Every entry must be a string from the known set; a missing "styles" key gives no styles.
std::set<QString> Styles(const QJsonObject& item, const std::set<QString>& known, const std::string& name,
                         const std::string& where) {
  std::set<QString> styles;
  for (const QJsonValue& v : item.value(QLatin1String("styles")).toArray()) {
    if (!v.isString() || !known.count(v.toString()))
      Refuse(name, where + ": stile sconosciuto \"" + v.toString().toStdString() + "\"");
    styles.insert(v.toString());
  }
  return styles;
}

QRect UnitsRect(const QJsonObject& item, const std::string& name, const std::string& where) {
  QJsonArray r = item.value(QLatin1String("rect")).toArray();
  // The rectangle must be four non-negative numbers: x, y, width and height in dialog units.
  if (r.size() != 4) Refuse(name, where + ": posizione mancante (attesa [x, y, larghezza, altezza])");
  for (const QJsonValue& v : r)
    if (!v.isDouble() || v.toDouble() < 0) Refuse(name, where + ": posizione non valida");
  return QRect(r[0].toInt(), r[1].toInt(), r[2].toInt(), r[3].toInt());
}

// The dialog keeps Windows' answers: Escape and the close button give IDCANCEL.
class TemplateDialog : public QDialog {
 public:
  using QDialog::QDialog;
  // Escape and the window's close button both go through reject, so they end exec with IDCANCEL
  // rather than QDialog's 0.
  void reject() override { done(IDCANCEL); }
};

// A label's text as the name of the control after it: without its mnemonic marks and the colon
// that ends it.
QString AccessibleLabel(QString text) {
  // A doubled "&&" stands for a literal ampersand, so it is parked as \x01 while single mnemonic
  // marks are removed: "Ricerca && &sostituzione:" becomes "Ricerca & sostituzione".
  text.replace(QLatin1String("&&"), QLatin1String("\x01"));
  text.remove(u'&');
  text.replace(u'\x01', u'&');
  text = text.simplified();
  if (text.endsWith(u':')) text.chop(1);
  return text.trimmed();
}

QWidget* MakeControl(const QString& kind, const QString& text, const std::set<QString>& styles,
                     const QJsonObject& item, QDialog* dialog, const std::string& name, const std::string& where) {
  // "right" wins when both "right" and "center" are given.
  Qt::Alignment horizontal = styles.count("right") ? Qt::AlignRight : styles.count("center") ? Qt::AlignHCenter
                                                                                              : Qt::AlignLeft;
  if (kind == "static" || kind == "picture") {
    auto* label = new QLabel(dialog);
    label->setTextFormat(Qt::PlainText);  // "<Browser location>" is text, not markup
    label->setText(text);
    label->setWordWrap(true);
    // A picture's text is centred both ways; a static's text follows the horizontal style and sits
    // at the top.
    label->setAlignment(kind == "picture" ? Qt::AlignCenter : horizontal | Qt::AlignTop);
    return label;
  }
  if (kind == "icon") {
    auto* label = new QLabel(dialog);
    QJsonValue image = item.value(QLatin1String("image"));
    // An icon needs a numeric "image" resource; Build then sizes it from the pixmap.
    if (!image.isDouble()) Refuse(name, where + ": icona senza immagine");
    label->setPixmap(ResourceIconPixmap(image.toInt()));
    return label;
  }
  if (kind == "button") {
    auto* button = new QPushButton(text, dialog);
    // Only a button styled "default" is default and auto-default, so Enter goes to it and not to
    // another button that has focus.
    button->setDefault(styles.count("default") > 0);
    button->setAutoDefault(styles.count("default") > 0);
    return button;
  }
  if (kind == "checkbox") return new QCheckBox(text, dialog);
  if (kind == "groupbox") return new QGroupBox(text, dialog);
  if (kind == "edit") {
    // A multiline edit becomes a QPlainTextEdit, which has no alignment or password mode, so only
    // readonly applies to it.
    if (styles.count("multiline")) {
      auto* edit = new QPlainTextEdit(text, dialog);
      edit->setReadOnly(styles.count("readonly") > 0);
      return edit;
    }
    auto* edit = new QLineEdit(text, dialog);
    edit->setReadOnly(styles.count("readonly") > 0);
    edit->setAlignment(horizontal);
    if (styles.count("password")) edit->setEchoMode(QLineEdit::Password);
    return edit;
  }
  if (kind == "listview" || kind == "treeview") {
    auto* tree = new QTreeWidget(dialog);
    tree->setSortingEnabled(false);
    tree->setSelectionMode(styles.count("singlesel") ? QAbstractItemView::SingleSelection
                                                     : QAbstractItemView::ExtendedSelection);
    // A list view is a flat tree without expand marks, and it starts with no columns.
    if (kind == "listview") {
      tree->setRootIsDecorated(false);
      tree->setUniformRowHeights(true);
      tree->setAllColumnsShowFocus(true);
      tree->setColumnCount(0);
    } else {
      tree->setHeaderHidden(true);
    }
    return tree;
  }
  // An unknown kind is refused. Since kind is read as a string, a missing "kind" arrives empty and
  // is refused here too.
  Refuse(name, where + ": tipo di controllo sconosciuto \"" + kind.toStdString() + "\"");
}

void SetWindowKind(QDialog* dialog, const std::set<QString>& styles, bool hasCaption) {
  // A child template becomes a plain widget, and the other window styles are ignored.
  if (styles.count("child")) {
    dialog->setWindowFlags(Qt::Widget);
    return;
  }
  Qt::WindowFlags flags = Qt::Dialog;
  // With a caption, the frame shows only a title, plus the system menu and close button when
  // "sysmenu" is given; without a caption the window has no frame.
  if (hasCaption) {
    flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (styles.count("sysmenu")) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
  } else {
    flags |= Qt::FramelessWindowHint;
  }
  // "systemmodal" only keeps the window above others; it does not change the dialog's modality.
  if (styles.count("systemmodal")) flags |= Qt::WindowStaysOnTopHint;
  dialog->setWindowFlags(flags);
}

void Centre(QDialog* dialog) {
  QWidget* parent = dialog->parentWidget();
  QRect area;
  // Centres over the owner's top-level window, or over the primary screen's free area when there
  // is no owner; with neither, the dialog stays where it is.
  if (parent) area = parent->window()->frameGeometry();
  else if (QScreen* screen = QGuiApplication::primaryScreen()) area = screen->availableGeometry();
  if (area.isValid()) dialog->move(area.center() - QPoint(dialog->width() / 2, dialog->height() / 2));
}

QDialog* Build(const QByteArray& text, const std::string& name, QWidget* parent) {
  templates::RequireGuiThread(name);
  QJsonObject root = templates::ParseTemplate(text, name);
  // All dialog-level fields are checked before the dialog exists.
  std::set<QString> styles = Styles(root, DIALOG_STYLES, name, "finestra");
  QJsonValue captionValue = root.value(QLatin1String("caption"));
  QString caption = CheckedText(root, "caption", name, "titolo");
  QJsonArray size = root.value(QLatin1String("size")).toArray();
  if (size.size() != 2 || !size[0].isDouble() || !size[1].isDouble())
    Refuse(name, "dimensioni mancanti (attese [larghezza, altezza])");

  // The dialog is held in a unique_ptr until the end, so leaving Build early deletes the
  // half-built dialog; release hands it to the caller.
  auto dialog = std::make_unique<TemplateDialog>(parent);
  dialog->setObjectName(QString::fromStdString(name));
  // A caption key that is missing or null means no title bar.
  SetWindowKind(dialog.get(), styles, !captionValue.isUndefined() && !captionValue.isNull());
  dialog->setWindowTitle(caption);
  QFont font = TemplateFont(root, name);
  dialog->setFont(font);
  QSize base = BaseUnits(font);
  // Stored so MapDialogRect can later convert with the same units.
  dialog->setProperty(BASE_UNITS_PROPERTY, base);
  dialog->resize(ToPixels(QRect(0, 0, size[0].toInt(), size[1].toInt()), base).size());

  int index = 0;
  // A field, list or tree has no text of its own: as on the system the templates come from, it
  // is named by the label just before it in the template, for screen readers and accessibility
  // tools alike.
  QString label;
  for (const QJsonValue& value : root.value(QLatin1String("controls")).toArray()) {
    // Until the id is read, errors name the control by its position, counted from 1; after that,
    // by its id.
    std::string where = "controllo " + std::to_string(++index);
    if (!value.isObject()) Refuse(name, where + ": non è un oggetto");
    QJsonObject item = value.toObject();
    int id = RequiredId(item, "id", name, where);
    where = "controllo " + std::to_string(id);
    QString kind = item.value(QLatin1String("kind")).toString();
    QString itemText = CheckedText(item, "text", name, where);
    std::set<QString> itemStyles = Styles(item, CONTROL_STYLES, name, where);
    QRect rect = ToPixels(UnitsRect(item, name, where), base);
    QWidget* control = MakeControl(kind, itemText, itemStyles, item, dialog.get(), name, where);
    if (kind == "icon") rect.setSize(control->sizeHint());  // an icon keeps its own size
    if (kind == "edit" || kind == "listview" || kind == "treeview") {
      // Only the control right after a static takes its text: any other control in between resets
      // label, so a static followed by a button leaves the next edit unnamed.
      if (!label.isEmpty()) control->setAccessibleName(label);
    }
    label = kind == "static" ? AccessibleLabel(itemText) : QString();
    control->setGeometry(rect);
    // A control with id -1 gets no control id.
    if (id != -1) SetControlId(control, id);
    // Group boxes are sent to the back, so controls placed inside them stay above the frame
    // whether they were created before or after it.
    if (kind == "groupbox") control->lower();
    if (itemStyles.count("hidden")) control->setVisible(false);
    if (itemStyles.count("disabled")) control->setEnabled(false);
    // Only buttons with IDOK or IDCANCEL close the dialog, with their id as the result; other
    // buttons get no handler here.
    if (auto* button = qobject_cast<QPushButton*>(control); button && (id == IDOK || id == IDCANCEL)) {
      QDialog* owner = dialog.get();
      QObject::connect(button, &QPushButton::clicked, owner, [owner, id] { owner->done(id); });
    }
  }
  // Centring comes after the resize, so it uses the final size.
  if (styles.count("centre")) Centre(dialog.get());
  return dialog.release();
}

}  // namespace

QDialog* BuildDialogFromTemplate(const QByteArray& text, const std::string& name, QWidget* parent,
                                 std::string* error) {
  return templates::Guarded([&] { return Build(text, name, parent); }, error);
}

QDialog* BuildDialog(int id, QWidget* parent, std::string* error) {
  // The template is the "dialogs" resource with this id; it is named "dialog<id>" in error
  // messages and as the object name.
  return BuildDialogFromTemplate(ResourceTemplate("dialogs", id), "dialog" + std::to_string(id), parent, error);
}

// tenths is the share of the primary screen's free area, in tenths: 8 gives 80% of its width and
// height, centred on it. Nothing happens without a window or a screen.
void SizeToDesktop(QWidget* window, int tenths) {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!window || !screen) return;
  const QRect desktop = screen->availableGeometry();
  const QSize size(desktop.width() * tenths / 10, desktop.height() * tenths / 10);
  // The minimum size is cleared first, so a size smaller than the old minimum is not raised to it.
  window->setMinimumSize(0, 0);
  window->resize(size);
  window->move(desktop.center() - QPoint(size.width() / 2, size.height() / 2));
}

// Converts with the units Build stored; a null widget, or one not built from a template, gives an
// empty QRect.
QRect MapDialogRect(const QWidget* dialog, const QRect& units) {
  QVariant base = dialog ? dialog->property(BASE_UNITS_PROPERTY) : QVariant();
  return base.isValid() ? ToPixels(units, base.toSize()) : QRect();
}

}  // namespace platform
