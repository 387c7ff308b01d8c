/*
 * Supplies the start-up dialog, the state icons and the numbered strings, preferring the resource
 * library and falling back to copies drawn or built here. libraryLoaded is the one piece of shared
 * state: LoadServiceResources sets it, and every lookup checks it. A lookup made before loading,
 * or after a failed load, therefore gets the program's own copy. A library that lacks an icon or a
 * dialog still falls back the same way.
 */
#include "service/ServiceResources.h"

#include <QDialog>
#include <QFont>
#include <QLabel>
#include <QPainter>
#include <QPixmap>

#include <cstdio>
#include <string>

#include "platform/DialogBuilder.h"
#include "platform/DialogControls.h"
#include "platform/ResourceLibrary.h"

namespace wrapperservice {

namespace {

// Written only by LoadServiceResources; false until it runs.
bool libraryLoaded = false;

// The program's own icons: a key on a disc, green when logged in, grey when logged out,
// amber when the login timed out.
QIcon OwnIcon(int id) {
  // Id 202 gives green and 201 gives amber; any other id gives grey.
  QColor disc = id == ICON_LOGGED_IN ? QColor(0x2e, 0x8b, 0x57) : id == ICON_TIMED_OUT ? QColor(0xe0, 0x9a, 0x1a)
                                                                                      : QColor(0x80, 0x80, 0x80);
  QIcon icon;
  // Drawn at 16 and 32 pixels, so the 32-pixel pixmap asked for by the start-up dialog has an
  // exact size.
  for (int size : {16, 32}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(disc);
    p.setPen(Qt::NoPen);
    // Inset by half a pixel so the antialiased edge of the disc stays inside the pixmap.
    p.drawEllipse(QRectF(0.5, 0.5, size - 1.0, size - 1.0));
    p.setPen(QPen(Qt::white, size / 10.0));
    p.setBrush(Qt::NoBrush);
    // The key is laid out on a 32-unit grid and scaled. At 16 pixels s is 0.5, so the 9-unit ring
    // is 4.5 pixels across.
    const qreal s = size / 32.0;
    p.drawEllipse(QRectF(7 * s, 10 * s, 9 * s, 9 * s));
    p.drawLine(QPointF(16 * s, 14.5 * s), QPointF(26 * s, 14.5 * s));
    p.drawLine(QPointF(23 * s, 14.5 * s), QPointF(23 * s, 19 * s));
    icon.addPixmap(pixmap);
  }
  return icon;
}

// Dialog units of the own template (font 10 pt): one unit is a quarter of the average
// character width across and an eighth of the line height down.
QRect Units(const QFontMetrics& fm, int x, int y, int w, int h) {
  // For example, an average character width of 8 and a line height of 16 give cx = 2 and cy = 2,
  // so the dialog's 158 by 134 units become 316 by 268 pixels.
  const double cx = fm.averageCharWidth() / 4.0, cy = fm.height() / 8.0;
  return QRect(int(x * cx), int(y * cy), int(w * cx), int(h * cy));
}

QDialog* OwnStartupDialog() {
  // Has no parent, so the caller owns and deletes it.
  auto* dialog = new QDialog(nullptr, Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  dialog->setObjectName("dialog202");
  QFont font = dialog->font();
  font.setPointSize(10);
  dialog->setFont(font);
  const QFontMetrics fm(font);
  dialog->setFixedSize(Units(fm, 0, 0, 158, 134).size());
  // Each label wraps its words, is placed in dialog units and is tagged with its control number
  // through SetControlId.
  auto label = [&](int id, const QString& text, QRect r, Qt::Alignment align = Qt::AlignLeft | Qt::AlignTop) {
    auto* l = new QLabel(text, dialog);
    l->setWordWrap(true);
    l->setAlignment(align);
    l->setGeometry(r);
    platform::SetControlId(l, id);
    return l;
  };
  label(202, QString::fromUtf8("KDL Security Client\n\n Entro pochi secondi verrà visualizzata nella taskbar questa icona  "),
        Units(fm, 9, 11, 105, 46));
  // The picture label gets -1, meaning no control number.
  QLabel* icon = label(-1, {}, Units(fm, 117, 32, 21, 20));
  icon->setPixmap(StateIcon(ICON_LOGGED_OUT).pixmap(32, 32));
  label(203, "Inizializzazione in corso........", Units(fm, 38, 63, 112, 10));
  label(204,
        QString::fromUtf8("Premendo il tasto destro del mouse sull'icona apparirà il menu da cui si potrà selezionare la "
                          "funzione richiesta."),
        Units(fm, 9, 84, 142, 34));
  label(205, "Lumadex", Units(fm, 7, 119, 144, 10), Qt::AlignRight | Qt::AlignTop);
  return dialog;
}

}  // namespace

bool LoadServiceResources(const std::string& folder) {
  std::string reason;
  // An empty folder lets the loader search its usual places; otherwise only the given folder is
  // tried.
  libraryLoaded = folder.empty() ? platform::LoadResourceLibrary(&reason)
                                 : platform::LoadResourceLibraryFrom({folder}, &reason);
  return libraryLoaded;
}

QIcon StateIcon(int id) {
  if (libraryLoaded) {
    QIcon icon = platform::ResourceIcon(id);
    // A library that lacks this icon still falls back to the drawn one.
    if (!icon.isNull()) return icon;
  }
  return OwnIcon(id);
}

QString ServiceString(int id) {
  QString text;
  if (libraryLoaded) text = QString::fromStdString(platform::ResourceString(id));
  // Fallback text exists only for these two ids; any other id is empty without the library.
  if (text.isEmpty() && id == IDS_SERVICE_NAME) text = "QVWrapperService";
  if (text.isEmpty() && id == IDS_MAIN_CLIENT) text = "KDL";
  // The main client's file name was written for another system.
  if (id == IDS_MAIN_CLIENT && text.endsWith(".exe", Qt::CaseInsensitive)) text.chop(4);
  return text;
}

QDialog* CreateStartupDialog() {
  if (libraryLoaded) {
    std::string error;
    if (QDialog* dialog = platform::BuildDialog(IDD_APPSPLASH, nullptr, &error)) return dialog;
    // Falls through to the own dialog when the library cannot build this one.
    fprintf(stderr, "KDLWrapperService: %s\n", error.c_str());
  }
  return OwnStartupDialog();
}

}  // namespace wrapperservice
