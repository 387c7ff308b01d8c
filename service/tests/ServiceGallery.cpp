// Screenshots of the service's windows for review: the start-up dialog and the tray menu of each
// login state, written as PNG files into the folder given on the command line.
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

#include <cstdio>

#include "service/ServiceResources.h"
#include "service/TrayMenu.h"

using namespace wrapperservice;

namespace {

// Shows and raises the widget, lets up to twenty 20 ms rounds of events lay it out and paint it,
// then writes what it grabbed; a failed write is reported on stderr and returns false.
bool Save(QWidget* w, const QString& file) {
  w->show();
  w->raise();
  for (int i = 0; i < 20; ++i) QApplication::processEvents(QEventLoop::AllEvents, 20);
  const bool ok = w->grab().save(file);
  if (!ok) fprintf(stderr, "cannot write %s\n", qPrintable(file));
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // Without a folder argument the program exits with 2, apart from the 1 of a failed write.
  if (argc < 2) return 2;
  const QString folder = argv[1];
  QDir().mkpath(folder);
  // A failed load is only reported, and the screenshots are still taken.
  if (!LoadServiceResources(LUMADEX_STAGE_DIR)) fprintf(stderr, "resource library not loaded: own copies shown\n");
  bool ok = true;
  QDialog* splash = CreateStartupDialog();
  ok &= Save(splash, folder + "/splash.png");
  splash->hide();

  // Gives each menu item its own text unchanged.
  const MenuText defaults = [](const char*, const char* text) { return QString::fromUtf8(text); };
  struct Shot {
    int state;
    MenuFeatures features;
    const char* name;
  };
  for (const Shot& s : {Shot{0, {}, "tray-menu-logged-out"}, Shot{1, {}, "tray-menu-logged-in"},
                        Shot{1, {true, true, true, true, true, true}, "tray-menu-logged-in-all"},
                        Shot{2, {}, "tray-menu-timed-out"}}) {
    QMenu menu;
    FillTrayMenu(&menu, s.state, s.features, defaults);
    menu.popup(QPoint(40, 40));
    ok &= Save(&menu, folder + "/" + s.name + ".png");
    menu.hide();
  }
  // Each icon is written at 32 by 32, its file named by the icon's number.
  for (int icon : {ICON_TIMED_OUT, ICON_LOGGED_IN, ICON_LOGGED_OUT})
    ok &= StateIcon(icon).pixmap(32, 32).save(folder + QString("/icon-%1.png").arg(icon));
  // Because ok gathers every result with &=, one failed write makes the exit code 1.
  return ok ? 0 : 1;
}
