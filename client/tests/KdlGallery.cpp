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
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidgetItemIterator>
#include <QPainter>
#include <QThread>
#include <QToolBar>
#include <QToolButton>

#include <cstdio>
#include <functional>
#include <tuple>
#include <memory>
#include <sys/stat.h>

#include "client/KdlTreeView.h"
#include "client/MainFrame.h"
#include "client/ReplaceFileDialog.h"
#include "client/RowListView.h"
#include "client/tests/KdlTestSupport.h"
#include "clientkit/core/tests/ClientTestSupport.h"
#include "platform/DialogBuilder.h"
#include "platform/DialogControls.h"
#include "platform/GuiThread.h"
#include "platform/MessageBox.h"
#include "platform/MenuBuilder.h"
#include "platform/ResourceLibrary.h"
#include "testing/Files.h"
#include "testing/SamplePdf.h"
#include "testing/Screenshot.h"
#include "testing/TempDir.h"

using namespace clientkit::testsupport;
using lumadex::testsupport::Settle;
using lumadex::testsupport::WithCaption;

namespace {

// Output folder, set from the program's first argument before any picture is saved; every
// picture's path starts with it.
QString folder;
// Counts pictures that could not be written; main returns 1 when it is not zero.
int failures = 0;

// Writes the image as folder/name.png and prints "wrote" or "FAILED" with the path. A failed save
// is counted rather than stopping the run, so the remaining pictures are still taken.
void Save(const QImage& image, const char* name)
{
    const QString path = folder + "/" + name + ".png";
    const bool saved = image.save(path);
    if (!saved) ++failures;
    std::printf("%s %s\n", saved ? "wrote" : "FAILED", qPrintable(path));
}

// Settle runs first so pending layout and painting land before the grab. The window title is drawn
// on by WithCaption, since grab renders only the widget and not the window frame that would carry
// it.
void SaveWindow(QWidget* window, const char* name)
{
    Settle();
    Save(WithCaption(window->grab(), window->windowTitle()), name);
}

// popup, unlike exec, returns at once, so the open menu can be settled, grabbed and hidden in one
// pass. Menus are saved without a caption.
void SaveMenu(QMenu* menu, const QPoint& at, const char* name)
{
    menu->popup(at);
    Settle();
    Save(menu->grab().toImage(), name);
    menu->hide();
}

// Builds the answer shape queued for GetFileTypeP7: code 0 and the kind as the middle of three
// integers. For example, Kind(1) gives {"code":0,"i":[0,1,0]}.
QJsonObject Kind(int kind) { return {{"code", 0}, {"i", QJsonArray{0, kind, 0}}}; }

// What the service reports for a PDF signed twice with a time stamp.
const char* const SIGNED_PDF_REPORT =
    "<PKCS7SIGNATURE icon=\"IDIP7SIGN\" label=\"CAdES \" status=\"0\" level=\"0\">"
    "<LENGTH label=\"Lunghezza\">48213</LENGTH>"
    "<CONTENT icon=\"IDICONTENT\" label=\"Contenuto\" status=\"0\">"
    "<PKCS7DATA icon=\"IDIP7DATA\" label=\"Dati \" status=\"0\" level=\"1\"></PKCS7DATA></CONTENT>"
    "<SIGNERS icon=\"IDISIGNERS\" label=\"Firmatari :2 \" status=\"0\" level=\"0\">"
    "<SIGNER icon=\"IDISIGNER\" label=\"Firmatario n.1:CN=Nicolò Rossi, O=Lumadex Test, C=IT\" status=\"0\" level=\"0\" index=\"0\">"
    "<STATUS label=\"Esito\">(0)</STATUS><ALGOR label=\"Algoritmo\">SHA256</ALGOR>"
    "<SIGNINGTIME label=\"Data firma\">10/06/2026 06:13:20  GMT</SIGNINGTIME>"
    "<SIGNERCERT icon=\"IDICERT\" label=\"Certificato firmatario valido dal 01/01/2026 al 01/01/2029\" status=\"0\">"
    "<SUBJECT label=\"Soggetto\">CN=Nicolò Rossi, O=Lumadex Test, C=IT</SUBJECT>"
    "<ISSUER label=\"Emittente\">CN=Lumadex CA, O=Lumadex Test, C=IT</ISSUER>"
    "<SIGNERCERTIFICATE label=\"Cert.\">QUJD</SIGNERCERTIFICATE>"
    "<CERTINFO label=\"Verifica certificato\">Certificato verificato</CERTINFO></SIGNERCERT>"
    "<TIMESTAMP icon=\"IDITSTAMP\" label=\"Marca temporale del 10/06/2026 06:13:21 GMT\" status=\"0\">"
    "<TSA label=\"Autorità\">CN=Lumadex TSA, O=Lumadex Test, C=IT</TSA></TIMESTAMP>"
    "</SIGNER>"
    "<SIGNER icon=\"IDISIGNER\" label=\"Firmatario n.2:CN=Anna Bianchi, O=Lumadex Test, C=IT\" status=\"0\" level=\"0\" index=\"1\">"
    "<STATUS label=\"Esito\">(0)</STATUS><ALGOR label=\"Algoritmo\">SHA256</ALGOR></SIGNER>"
    "</SIGNERS></PKCS7SIGNATURE>";

// Runs a window that the code opens modally: grabs it once it is shown, then lets close end it.
void SaveModal(const std::function<void()>& open, const std::function<QWidget*()>& shown,
               const std::function<void(QWidget*)>& close, const char* name)
{
    // The timer is set up before open() because open blocks in its modal loop. Its ticks every 20
    // ms then run inside that nested loop, polling shown() until a visible window appears. close
    // must end that loop, or open() never returns. The timer and the captured functions live on
    // this frame for the whole run, since open returns only after close.
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        QWidget* window = shown();
        if (!window || !window->isVisible()) return;
        // Stopping before Settle and Save means no later tick can save or close a second time
        // while this one is still working.
        timer.stop();
        Settle();
        // A menu is saved bare, like SaveMenu does; any other window gets its title drawn on.
        Save(window->inherits("QMenu") ? window->grab().toImage() : WithCaption(window->grab(), window->windowTitle()),
             name);
        close(window);
    });
    // A 20 ms poll interval; open() is called right after, and the first check happens once its
    // loop is running.
    timer.start(20);
    open();
}

// Returns the first visible QMessageBox among the top-level windows, or null. It serves as
// SaveModal's shown for boxes that the caller holds no pointer to.
QWidget* ShownMessageBox()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<QMessageBox*>(w) && w->isVisible()) return w;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    // Without an output folder the program ends with 2 before starting anything.
    if (argc < 2) return 2;
    StartTestBus();
    // Declared outside the inner block so the result outlives the QApplication and the program,
    // which are destroyed at the block's end before StopTestBus.
    int result = 0;
    {
        QApplication app(argc, argv);
        folder = QString::fromLocal8Bit(argv[1]);
        // mkpath also makes missing parent folders and succeeds when the folder already exists.
        QDir().mkpath(folder);
        if (!platform::LoadResourceLibraryFrom({LUMADEX_STAGE_DIR})) return 1;

        kdltest::Program program;
        if (!program.Start()) return 1;
        kdl::CMainFrame* frame = program.app->Frame();
        kdl::CRowListView* list = program.app->List();
        // The first picture is taken before any file is added: the window as it starts.
        SaveWindow(frame, "01-avvio");

        // Two folders and four files go into a temporary directory. Each file's content is that
        // many 'x' bytes (2500, 120000, 4000, 999), so only their names and sizes vary.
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
        // One answer is queued ahead of contratto.pdf.p7m, the only signed-looking name added with
        // NO_HINT. The next two pass 40 and 70 as hints instead.
        Push("GetFileTypeP7", Kind(1));
        list->AddFileItem(base, "contratto.pdf.p7m", kdl::NO_HINT);
        list->AddFileItem(base, "offerta qualificata.pdf.p7m", 40);
        list->AddFileItem(base, "perizia.pdf.tsr", 70);
        list->AddFileItem(base, "relazione è già pronta.odt", kdl::NO_HINT);
        SaveWindow(frame, "02-dettagli");
        // Each pair is a style command and its picture name. The command goes through the frame,
        // as a menu or toolbar choice would, and the window is saved after it.
        for (const auto& [command, name] : {std::pair{kdl::CMD_STYLE_ICONS, "03-icone"},
                                            std::pair{kdl::CMD_STYLE_SMALL_ICONS, "04-icone-piccole"}}) {
            frame->Execute(command);
            SaveWindow(frame, name);
        }
        // The list style is set on the list directly rather than through a frame command.
        list->SetViewType(kdl::VIEW_LIST);
        SaveWindow(frame, "05-elenco");
        // Back to details, so the selections below and every later window picture are in that
        // style.
        frame->Execute(kdl::CMD_STYLE_DETAILS);

        // Two signed documents selected: the basket labels and the toolbar on.
        list->Selection()->select(list->Model().index(2, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        // Both rows are added to the selection with the Select flag, so row 2 stays selected.
        list->Selection()->select(list->Model().index(3, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        // Two answers, one for each selected document, are queued before the menu is prepared.
        Push("GetFileTypeP7", Kind(1));
        Push("GetFileTypeP7", Kind(1));
        // The menu is prepared once for this selection; the four pictures after it pop it and its
        // submenus as they stand.
        list->PrepareOperationMenu(list->OperationMenu());
        // popup takes screen coordinates, so a point inside the frame is mapped to global once and
        // reused for every menu picture.
        const QPoint at = frame->mapToGlobal(QPoint(120, 200));
        SaveMenu(list->OperationMenu(), at, "06-menu-contestuale-piu-documenti");
        SaveMenu(list->SignMenu(), at, "07-menu-firma");
        SaveMenu(list->QualifiedSignMenu(), at, "08-menu-firma-qualificata");
        SaveMenu(list->EncryptMenu(), at, "09-menu-cifra");

        // One document shown by the tree: the single labels.
        list->Selection()->clearSelection();
        list->Selection()->select(list->Model().index(2, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        // The lambda copies base, and the tree path it reports is the one selected document's
        // file.
        list->Roads().treePath = [base] { return base + "/contratto.pdf.p7m"; };
        Push("GetFileTypeP7", Kind(1));
        list->PrepareOperationMenu(list->OperationMenu());
        SaveMenu(list->OperationMenu(), at, "10-menu-contestuale-un-documento");

        QToolBar* bar = frame->ToolBar();
        // With no real pointer over the button, a synthetic enter event plus WA_UnderMouse make it
        // draw hovered. If the cast finds no tool button, picture 11 is taken without the hover.
        if (auto* button = qobject_cast<QToolButton*>(bar->widgetForAction(platform::FindCommand(bar, kdl::CMD_SIGN)))) {
            QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), button->mapToGlobal(QPointF(10, 10)));
            QApplication::sendEvent(button, &enter);
            button->setAttribute(Qt::WA_UnderMouse, true);
            button->update();
        }
        SaveWindow(frame, "11-pulsante-evidenziato");
        // The main menu's child menus are matched by title; only "Opzioni" and "Visualizza" are
        // saved. Their numbers (12, 13) come before the about box's 14, which is taken last.
        for (QMenu* popup : frame->MainMenu()->findChildren<QMenu*>()) {
            if (popup->title() == "Opzioni") SaveMenu(popup, at, "12-menu-opzioni");
            if (popup->title() == "Visualizza") SaveMenu(popup, at, "13-menu-visualizza");
        }

        // A signed PDF opened: its content in the pane, its tree, a signer marked for a
        // counter-signature.
        lumadex::testsupport::WriteSamplePdf(base + "/contenuto.pdf");
        lumadex::testsupport::WriteFile(dir.path + "/accordo.pdf.p7m", std::string(3000, 'x'));
        Push("GetFileTypeP7", Kind(1));
        list->AddFileItem(base, "accordo.pdf.p7m", kdl::NO_HINT);
        // Found by object name; the same name is looked up by DocumentViewsOf in the test support.
        auto* tree = frame->findChild<kdl::CKdlTreeView*>("signatureTree");
        // Three answers are queued before the open, in this order: a type answer, P7OpenFile with
        // the sample PDF to copy from and the signed report, then a type answer with kind 6.
        Push("GetFileTypeP7", Kind(1));
        Push("P7OpenFile", {{"copyFrom", base + "/contenuto.pdf"}, {"s", QJsonArray{SIGNED_PDF_REPORT}}});
        Push("GetFileTypeP7", Kind(6));
        // accordo.pdf.p7m was added last, so the model's last row is taken as its row.
        list->Roads().openDocument(list->Model().rowCount() - 1);
        tree->expandAll();
        QTreeWidgetItem* signer = nullptr;
        // The whole expanded tree is walked. An item with image 7 whose text names Anna (the
        // report's second signer) is chosen, and the last such match wins.
        for (QTreeWidgetItemIterator it(tree); *it; ++it)
            if (clientkit::TreeWidgetReport::Image(*it) == 7 && (*it)->text(0).contains("Anna")) signer = *it;
        // Without a match nothing is marked, and pictures 16 and 17 are skipped while 15 is still
        // saved.
        if (signer) {
            tree->setCurrentItem(signer);
            tree->OnSign();
        }
        SaveWindow(frame, "15-documento-firmato-con-firmatario-segnato");
        if (signer) {
            // The tree's right click reads this setting; "1" turns counter-signing on, as the tree
            // tests' RightClick does.
            Push("GetConfValue", {{"code", 0}, {"s", QJsonArray{"1"}}});
            // OnRClick runs its menu and waits, so the picture is taken from SaveModal's timer,
            // and closing the popup lets OnRClick return.
            SaveModal([&] { tree->OnRClick(tree->visualItemRect(signer).center()); },
                      [] { return QApplication::activePopupWidget(); }, [](QWidget* w) { w->close(); },
                      "16-menu-albero");
            // OnViewDetails returns with its window open. The window is found by the title shape
            // "<label>'s Details".
            tree->OnViewDetails();
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->isVisible() && w->windowTitle().endsWith("'s Details")) SaveWindow(w, "17-dettagli");
        }

        // The dialog is closed by clicking the control with id 10200, which ends DoModal so
        // SaveModal returns.
        kdl::CKdlConfermaSostituzioneFile replace(base + "/accordo.pdf.p7m", program.app->Caption(), frame);
        SaveModal([&] { replace.DoModal(); }, [&] { return replace.Window(); },
                  [](QWidget* w) { qobject_cast<QPushButton*>(platform::FindControl(w, 10200))->click(); },
                  "18-sostituzione-file");
        for (const auto& [id, flags, name] :
             {std::tuple{224, platform::MB_YESNO | platform::MB_ICONQUESTION, "19-messaggio-224"},
              std::tuple{258, platform::MB_YESNOCANCEL | platform::MB_ICONQUESTION, "20-messaggio-258"}}) {
            // Text returns a copy, so replace changes only this text. Each "%s" becomes the
            // program's caption.
            const QString text = kdl::CKDLApp::Text(id).replace("%s", program.app->Caption());
            // reject on the box ends ShowMessageBox, which the open step is waiting in.
            SaveModal([&] { platform::ShowMessageBox(platform::HwndFromWidget(frame), text.toStdString(),
                                                     program.app->Caption().toStdString(), flags); },
                      ShownMessageBox, [](QWidget* w) { qobject_cast<QMessageBox*>(w)->reject(); }, name);
        }

        // The dialog is owned by the unique_ptr and shown without a modal loop. When BuildDialog
        // gives null, picture 14 is skipped and no failure is counted.
        std::unique_ptr<QDialog> about(platform::BuildDialog(10110, frame));
        if (about) {
            about->show();
            SaveWindow(about.get(), "14-informazioni");
            // The dialog is deleted before the program object it was parented to.
            about.reset();
        }
        // The program object goes while QApplication still exists; result is then set from the
        // count of failed saves.
        program.app.reset();
        result = failures ? 1 : 0;
    }
    StopTestBus();
    return result;
}
