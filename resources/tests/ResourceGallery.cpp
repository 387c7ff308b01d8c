// Renders every dialog, the menus and the icon sheet of the resource library to PNG files for a
// person to look at (run under Xvfb). Usage: resource_gallery OUTPUT_FOLDER
#include <QApplication>
#include <QBuffer>
#include <QDialog>
#include <QDir>
#include <QImageReader>
#include <QLabel>
#include <QMovie>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QThread>
#include <QToolBar>

#include <cstdio>
#include <memory>

#include "platform/DialogBuilder.h"
#include "platform/DialogControls.h"
#include "platform/MenuBuilder.h"
#include "platform/ResourceLibrary.h"
#include "resources/tests/Catalogue.h"
#include "testing/Screenshot.h"

namespace {

using lumadex::testsupport::SaveScreenshot;
using lumadex::testsupport::Settle;
using lumadex::testsupport::WithCaption;

// Lays the icons on a grid of 10 columns of 64-pixel cells, each with its id under it. Below them
// go the grabbed 10006 toolbar, bitmap 10227 and every frame of GIF 10153, 40 pixels apart.
QImage IconSheet() {
  const auto icons = resourcetest::Icons();
  const int columns = 10, cell = 64;
  // Rounded up: 51 icons give (51 + 9) / 10 = 6 rows.
  int rows = (static_cast<int>(icons.size()) + columns - 1) / columns;
  // The toolbar is laid out, shown and settled before grab() so that it renders at its real size.
  std::unique_ptr<QToolBar> bar(platform::BuildToolBar(10006, nullptr));
  bar->adjustSize();
  bar->show();
  Settle();
  QPixmap toolbar = bar->grab();
  QPixmap background = platform::ResourceBitmap(10227);
  QByteArray gif = platform::ResourceData("GIF", 10153);
  QBuffer buffer(&gif);
  QImageReader reader(&buffer, "gif");
  QList<QImage> frames;
  while (reader.canRead()) frames.append(reader.read());

  // The widest of grid, toolbar and bitmap, plus an 8-pixel margin on each side.
  int width = std::max({columns * cell, toolbar.width(), background.width()}) + 16;
  // Room for the grid, toolbar and bitmap, plus fixed room for the heading line, the gaps between
  // parts and the margins.
  int height = rows * cell + toolbar.height() + background.height() + 48 + 3 * 24 + 16;
  QImage sheet(width, height, QImage::Format_RGB32);
  sheet.fill(Qt::white);
  QPainter painter(&sheet);
  painter.setPen(Qt::black);
  for (size_t i = 0; i < icons.size(); ++i) {
    int x = 8 + static_cast<int>(i % columns) * cell, y = 8 + static_cast<int>(i / columns) * cell;
    QPixmap pixmap = platform::ResourceIconPixmap(icons[i].id);
    // Centred across the cell and within its top 40 pixels: a 32-pixel icon sits 4 pixels down,
    // and the id text starts at 44.
    painter.drawPixmap(x + (cell - pixmap.width()) / 2, y + std::max(0, 40 - pixmap.height()) / 2, pixmap);
    painter.drawText(QRect(x, y + 44, cell, 16), Qt::AlignCenter, QString::number(icons[i].id));
  }
  // The parts below begin under the last row of the grid.
  int y = 8 + rows * cell;
  painter.drawText(8, y + 16, QStringLiteral("Barra 10006 (immagini 10113), sfondo 10227, animazione 10153:"));
  y += 24;
  painter.drawPixmap(8, y, toolbar);
  y += toolbar.height() + 8;
  painter.drawPixmap(8, y, background);
  y += background.height() + 8;
  for (int i = 0; i < frames.size(); ++i) painter.drawImage(8 + i * 40, y, frames[i]);
  return sheet;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "uso: %s CARTELLA\n", argv[0]);
    return 2;
  }
  QString out = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(out);
  std::string reason;
  // Without the resources from the stage folder nothing can be built, so the run ends with 1 and
  // the reason.
  if (!platform::LoadResourceLibraryFrom({LUMADEX_STAGE_DIR}, &reason)) {
    std::fprintf(stderr, "%s\n", reason.c_str());
    return 1;
  }
  bool ok = true;
  for (const auto& seen : resourcetest::Dialogs()) {
    std::string error;
    // Declared before `owned`, so a top-level dialog is freed first; a child form is parented to
    // `host` and goes with it, which is why `owned` takes only top-level dialogs.
    QWidget host;  // a child form is shown in a pane of its frame
    QDialog* dialog = platform::BuildDialog(seen.id, seen.child ? &host : nullptr, &error);
    std::unique_ptr<QDialog> owned(seen.child ? nullptr : dialog);
    if (!dialog) {
      std::fprintf(stderr, "%s\n", error.c_str());
      ok = false;
      continue;
    }
    // A fresh movie for each dialog, used only where the dialog has control 10151.
    QByteArray gif = platform::ResourceData("GIF", 10153);
    QBuffer gifBuffer(&gif);
    QMovie movie(&gifBuffer, "gif");
    if (auto* picture = qobject_cast<QLabel*>(platform::FindControl(dialog, 10151))) {
      picture->setMovie(&movie);  // as the waiting splash plays it
      movie.start();
    }
    // The host is sized to the form and shown only for child forms, so a child is drawn inside a
    // visible frame.
    if (seen.child) host.resize(dialog->size());
    host.setVisible(seen.child);
    dialog->show();
    Settle();
    // Only dialogs with a caption in the catalogue get one drawn on the picture; the others get an
    // empty one.
    QString caption = seen.caption ? dialog->windowTitle() : QString();
    ok &= SaveScreenshot(WithCaption(dialog->grab(), caption), QStringLiteral("%1/dialog%2.png").arg(out).arg(seen.id));
    if (seen.id == 202) {
      // The whole screen: the start-up dialog must sit in its middle.
      ok &= SaveScreenshot(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), out + "/startup-screen.png");
    }
  }
  // For each menu, every pop-up is grabbed and placed side by side, 8 pixels apart, on a grey
  // image.
  for (int id : {10006, 10013, 10018, 10130, 10228, 10235, 10236}) {
    std::unique_ptr<QMenu> menu(platform::BuildMenu(id, nullptr));
    QList<QPixmap> popups;
    int width = 0, height = 0;
    // Stops at the first index for which SubMenu gives null.
    for (int i = 0; QMenu* popup = platform::SubMenu(menu.get(), i); ++i) {
      popup->adjustSize();
      popups.append(popup->grab());
      width += popups.last().width() + 8;
      height = std::max(height, popups.last().height());
    }
    // Each pop-up already added its own 8-pixel gap to the width; the extra 8 is the left margin,
    // and the 16 is 8 above and 8 below.
    QImage image(width + 8, height + 16, QImage::Format_RGB32);
    image.fill(QColor(220, 220, 220));
    QPainter painter(&image);
    int x = 8;
    for (const QPixmap& p : popups) {
      painter.drawPixmap(x, 8, p);
      x += p.width() + 8;
    }
    // The painter is ended before the image is saved.
    painter.end();
    ok &= SaveScreenshot(image, QStringLiteral("%1/menu%2.png").arg(out).arg(id));
  }
  ok &= SaveScreenshot(IconSheet(), out + "/icons.png");
  // 0 only when every dialog was built and every picture was saved.
  return ok ? 0 : 1;
}
