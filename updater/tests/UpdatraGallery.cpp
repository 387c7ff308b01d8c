// Screenshots of the update window for a person to look at (run under Xvfb): a client after a
// run that updated files, and a mirror's settings and activity. Usage: updatra_gallery FOLDER
#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QTabWidget>

#include "platform/DialogControls.h"
#include "testing/ProcessEnvironment.h"
#include "testing/Screenshot.h"
#include "testing/TempDir.h"
#include "updater/ActivityList.h"
#include "updater/StatusLog.h"
#include "updater/UpdateWindow.h"
#include "updater/tests/RecordingRoad.h"

using namespace updatra;
using lumadex::testsupport::SaveScreenshot;
using lumadex::testsupport::Settle;
using lumadex::testsupport::WithCaption;

namespace {

struct File {
  const char* key;
  const char* name;
  const char* type;
  const char* status;
  bool failed;
};

// The rows a client run leaves when it updated three files and could not copy a fourth.
void PlayClientRun(UpdateWindow& window) {
  ActivityList* list = window.Activity();
  list->SetStepStatus("KCH", "OK", false);
  list->SetStepStatus("KDF", "...downloading...", false);
  list->SetStepStatus("KDF", "OK", false);
  list->AddActionRow("KAN", "Analyzing Update List", "KAN");
  list->SetStepStatus("KAN", "OK", false);
  list->SetStepStatus("KAN", "Waiting application shutdown", false);
  const File files[] = {{"Core", "libVtrSecurityWrapper.so", "F7", "File Updated", false},
                        {"Client", "KDL", "F1", "File Updated", false},
                        {"Report", "Verifica firma è già valida.xsl", "F2", "File Updated", false},
                        {"Viewer", "Vedrix", "F1", "Unable to copy file", true}};
  for (const File& f : files) {
    list->AddActionRow(f.key, f.name, f.type);
    list->AddPendingRow(f.key, std::string("https://upd.example/app/") + f.key + ".zip", f.key);
  }
  for (const File& f : files) list->SetStepStatus(f.key, f.status, f.failed);
  list->AddActionRow("KCU", "Operation Complete with Updates", "KCU");
  list->SetStepStatus("KCU", "3 files updated", false);
  list->SetBold("KCU");
  window.ProgressText()->setText(QStringLiteral("734208 of 734208 bytes copied"));
}

bool Shoot(UpdateWindow& window, const QString& path) {
  Settle();
  return SaveScreenshot(WithCaption(window.grab(), window.windowTitle()), path);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
  TempDir dir;
  lumadex::testsupport::UseOwnUserFolders(dir.path);
  bool ok = true;
  {
    UpdaterSettings settings;
    settings.appPath = settings.path = dir.path;
    settings.location = "https://upd.example/lumadex";
    settings.updName = "app";
    settings.name = "Lumadex 2.0";
    UpdaterLog log(dir.path);
    RecordingRoad road;
    UpdateWindow window(settings, log, {});
    window.SetRoad(&road);
    window.show();
    PlayClientRun(window);
    ok &= Shoot(window, out + "/updatra-client-after-run.png");
  }
  {
    UpdaterSettings settings;
    settings.serverMode = true;
    settings.appPath = settings.serverFolder = dir.path;
    settings.location = "https://upd.example/lumadex";
    settings.updName = "app";
    settings.name = "Lumadex 2.0";
    settings.checkType = CHECK_WEEKLY;
    settings.dayCheck = 3;
    settings.hourCheck = 22;
    settings.minuteCheck = 30;
    settings.language = 2;
    UpdaterLog log(dir.path);
    RecordingRoad road;
    UpdateWindow window(settings, log, {});
    window.SetRoad(&road);
    window.show();
    window.StartCheck();
    window.Activity()->SetStepStatus("KCH", "Host not found", true);
    window.AbortRun();
    ok &= Shoot(window, out + "/updatra-mirror-activity.png");
    static_cast<QTabWidget*>(platform::FindControl(&window, ID_SSTAB1))->setCurrentIndex(1);
    ok &= Shoot(window, out + "/updatra-mirror-settings.png");
  }
  return ok ? 0 : 1;
}
