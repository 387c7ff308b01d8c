// Pictures of the main client for a person to look at (run under Xvfb): the window at start, the
// list in each style with folders and signed files, a hovered toolbar button, the drop-down
// menus, the context menus for one and several documents, the about box. The program runs in
// process against the fake service. Usage: kdl_gallery OUTPUT_FOLDER
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QEnterEvent>
#include <QItemSelectionModel>
#include <QMenu>
#include <QPainter>
#include <QThread>
#include <QToolBar>
#include <QToolButton>

#include <cstdio>
#include <memory>
#include <sys/stat.h>

#include "client/MainFrame.h"
#include "client/RowListView.h"
#include "client/tests/KdlTestSupport.h"
#include "clientkit/core/tests/ClientTestSupport.h"
#include "platform/DialogBuilder.h"
#include "platform/MenuBuilder.h"
#include "platform/ResourceLibrary.h"
#include "testing/Files.h"
#include "testing/Screenshot.h"
#include "testing/TempDir.h"

using namespace clientkit::testsupport;
using lumadex::testsupport::Settle;
using lumadex::testsupport::WithCaption;

namespace {

QString folder;
int failures = 0;

void Save(const QImage& image, const char* name)
{
    const QString path = folder + "/" + name + ".png";
    const bool saved = image.save(path);
    if (!saved) ++failures;
    std::printf("%s %s\n", saved ? "wrote" : "FAILED", qPrintable(path));
}

void SaveWindow(QWidget* window, const char* name)
{
    Settle();
    Save(WithCaption(window->grab(), window->windowTitle()), name);
}

void SaveMenu(QMenu* menu, const QPoint& at, const char* name)
{
    menu->popup(at);
    Settle();
    Save(menu->grab().toImage(), name);
    menu->hide();
}

QJsonObject Kind(int kind) { return {{"code", 0}, {"i", QJsonArray{0, kind, 0}}}; }

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    StartTestBus();
    int result = 0;
    {
        QApplication app(argc, argv);
        folder = QString::fromLocal8Bit(argv[1]);
        QDir().mkpath(folder);
        if (!platform::LoadResourceLibraryFrom({LUMADEX_STAGE_DIR})) return 1;

        kdltest::Program program;
        if (!program.Start()) return 1;
        kdl::CMainFrame* frame = program.app->Frame();
        kdl::CRowListView* list = program.app->List();
        SaveWindow(frame, "01-avvio");

        TempDir dir;
        const QString base = QString::fromStdString(dir.path);
        mkdir((dir.path + "/Contratti 2026").c_str(), 0700);
        mkdir((dir.path + "/Fatture").c_str(), 0700);
        lumadex::testsupport::WriteFile(dir.path + "/contratto.pdf.p7m", std::string(2500, 'x'));
        lumadex::testsupport::WriteFile(dir.path + "/offerta qualificata.pdf.p7m", std::string(120000, 'x'));
        lumadex::testsupport::WriteFile(dir.path + "/perizia.pdf.tsr", std::string(4000, 'x'));
        lumadex::testsupport::WriteFile(dir.path + "/relazione è già pronta.odt", std::string(999, 'x'));
        list->AddFileItem(base, "Contratti 2026", kdl::NO_HINT);
        list->AddFileItem(base, "Fatture", kdl::NO_HINT);
        Push("GetFileTypeP7", Kind(1));
        list->AddFileItem(base, "contratto.pdf.p7m", kdl::NO_HINT);
        list->AddFileItem(base, "offerta qualificata.pdf.p7m", 40);
        list->AddFileItem(base, "perizia.pdf.tsr", 70);
        list->AddFileItem(base, "relazione è già pronta.odt", kdl::NO_HINT);
        SaveWindow(frame, "02-dettagli");
        for (const auto& [command, name] : {std::pair{kdl::CMD_STYLE_ICONS, "03-icone"},
                                            std::pair{kdl::CMD_STYLE_SMALL_ICONS, "04-icone-piccole"}}) {
            frame->Execute(command);
            SaveWindow(frame, name);
        }
        list->SetViewType(kdl::VIEW_LIST);
        SaveWindow(frame, "05-elenco");
        frame->Execute(kdl::CMD_STYLE_DETAILS);

        // Two signed documents selected: the basket labels and the toolbar on.
        list->Selection()->select(list->Model().index(2, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        list->Selection()->select(list->Model().index(3, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        Push("GetFileTypeP7", Kind(1));
        Push("GetFileTypeP7", Kind(1));
        list->PrepareOperationMenu(list->OperationMenu());
        const QPoint at = frame->mapToGlobal(QPoint(120, 200));
        SaveMenu(list->OperationMenu(), at, "06-menu-contestuale-piu-documenti");
        SaveMenu(list->SignMenu(), at, "07-menu-firma");
        SaveMenu(list->QualifiedSignMenu(), at, "08-menu-firma-qualificata");
        SaveMenu(list->EncryptMenu(), at, "09-menu-cifra");

        // One document shown by the tree: the single labels.
        list->Selection()->clearSelection();
        list->Selection()->select(list->Model().index(2, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        list->Roads().treePath = [base] { return base + "/contratto.pdf.p7m"; };
        Push("GetFileTypeP7", Kind(1));
        list->PrepareOperationMenu(list->OperationMenu());
        SaveMenu(list->OperationMenu(), at, "10-menu-contestuale-un-documento");

        QToolBar* bar = frame->ToolBar();
        if (auto* button = qobject_cast<QToolButton*>(bar->widgetForAction(platform::FindCommand(bar, kdl::CMD_SIGN)))) {
            QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), button->mapToGlobal(QPointF(10, 10)));
            QApplication::sendEvent(button, &enter);
            button->setAttribute(Qt::WA_UnderMouse, true);
            button->update();
        }
        SaveWindow(frame, "11-pulsante-evidenziato");
        for (QMenu* popup : frame->MainMenu()->findChildren<QMenu*>()) {
            if (popup->title() == "Opzioni") SaveMenu(popup, at, "12-menu-opzioni");
            if (popup->title() == "Visualizza") SaveMenu(popup, at, "13-menu-visualizza");
        }

        std::unique_ptr<QDialog> about(platform::BuildDialog(10110, frame));
        if (about) {
            about->show();
            SaveWindow(about.get(), "14-informazioni");
            about.reset();
        }
        program.app.reset();
        result = failures ? 1 : 0;
    }
    StopTestBus();
    return result;
}
