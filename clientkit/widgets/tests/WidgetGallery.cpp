// Renders the shared windows to PNG files for a person to look at (run under Xvfb): the signature
// tree, the details, the result tree, the replace question, the splash and a PDF in the browser.
// Usage: clientkit_widgets_gallery SOURCE_FOLDER OUTPUT_FOLDER
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>

#include <cstdio>

#include "clientkit/core/StrutturaDati.h"
#include "clientkit/widgets/ConfermaSostituzioneFile.h"
#include "clientkit/widgets/Dettagli.h"
#include "clientkit/core/ClientTempFiles.h"
#include "clientkit/widgets/MultipleSignFrame.h"
#include "clientkit/widgets/MyTreeView.h"
#include "clientkit/widgets/RowListView.h"
#include "clientkit/widgets/SimpleBrowser.h"
#include "clientkit/widgets/TreeXMLContent.h"
#include "clientkit/widgets/WaitingSplash.h"
#include "platform/ResourceLibrary.h"
#include "testing/Screenshot.h"
#include "testing/SamplePdf.h"

using lumadex::testsupport::Settle;

namespace {

// Set once by main from the second argument, before any Save; Save builds every PNG path from it.
QString output;

void Save(QWidget* w, const char* name)
{
    // The grab happens only after Settle returns. A failed save only prints FAILED, and the run
    // carries on, so main still returns 0.
    Settle();
    const QString path = output + QLatin1Char('/') + QString::fromUtf8(name) + QStringLiteral(".png");
    const bool saved = w->grab().save(path);
    std::printf("%s %s\n", saved ? "wrote" : "FAILED", qPrintable(path));
}

// Grabs the modal dialog that run opens, then closes it.
void SaveModal(const char* name, const std::function<void()>& run)
{
    // The timer is set before run because DoModal blocks in its own event loop. The timer fires
    // inside that loop after 200 ms, saves the active modal widget and rejects it, which lets run
    // return. If no modal widget is active by then, nothing is saved and the dialog stays open.
    // The cast takes the active modal widget to be a QDialog.
    QTimer::singleShot(200, [name] {
        if (QWidget* w = QApplication::activeModalWidget()) {
            Save(w, name);
            static_cast<QDialog*>(w)->reject();
        }
    });
    run();
}

}  // namespace

int main(int argc, char** argv)
{
    // No signing service is needed for the pictures: the frame's client finds none at once.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lumadex-gallery");
    QApplication app(argc, argv);
    // Returns 1 when either folder argument is missing or the resource library does not load. No
    // picture is written then.
    if (argc < 3 || !platform::LoadResourceLibraryFrom({LUMADEX_STAGE_DIR})) return 1;
    const QString source = QString::fromLocal8Bit(argv[1]);
    output = QString::fromLocal8Bit(argv[2]);
    QDir().mkpath(output);
    // Working copies go below the output folder, not into the user's own data folder.
    qputenv("XDG_DATA_HOME", (output + QStringLiteral("/data")).toLocal8Bit());
    clientkit::CreateClientTempFolder();
    QFile reportFile(source + QStringLiteral("/library/signature/tests/golden/countersigners.xml"));
    // The open result is not checked: if the golden file cannot be read, report is an empty
    // string.
    reportFile.open(QIODevice::ReadOnly);
    const QString report = QString::fromUtf8(reportFile.readAll());

    clientkit::CMyTreeView tree;
    tree.resize(640, 420);
    clientkit::DocumentStruct document;
    document.path = QStringLiteral("/tmp/contratto.pdf.p7m");
    tree.SetDocument(document, 80);
    tree.LoadXml(report);
    tree.expandAll();
    // Needs the report's first top-level item to have at least two children. child(1) is the
    // second one.
    tree.setCurrentItem(tree.topLevelItem(0)->child(1));
    tree.OnSign();  // the signers node marked for a parallel signature
    tree.show();
    Save(&tree, "signature-tree");

    clientkit::StrutturaDati rows;
    rows.AddRow(QStringLiteral("Indice"), QStringLiteral("0"));
    rows.AddRow(QStringLiteral("Soggetto"), QStringLiteral("CN=Nicolò Rossi, O=Lumadex Test, C=IT"));
    rows.AddRow(QStringLiteral("Esito"), QStringLiteral("22010 Certificato scaduto"));
    clientkit::CDettagli details(QStringLiteral("Firmatario 1"), rows, nullptr);
    // DoModal blocks here until the SaveModal timer grabs the dialog and rejects it.
    SaveModal("details", [&] { details.DoModal(); });

    clientkit::CTreeXMLContent result(report, nullptr);
    SaveModal("result-tree", [&] {
        // Create and expandAll run before DoModal, so the grab shows every node of the result tree
        // expanded.
        result.Create();
        result.Tree()->expandAll();
        result.DoModal();
    });

    clientkit::CConfermaSostituzioneFile replace(QStringLiteral("/home/utente/Documenti/contratto.pdf.p7m"), true, nullptr);
    SaveModal("replace-file", [&] { replace.DoModal(); });

    clientkit::StartWaitingSplash(true);
    clientkit::ShowWaitingSplash(true);
    Settle();
    // WaitingSplashWindow can be null. Then no splash PNG is written, but the splash is still
    // stopped on the next line before the browser is shown.
    if (QDialog* splash = clientkit::WaitingSplashWindow()) Save(splash, "splash");
    clientkit::StartWaitingSplash(false);

    const QString pdf = output + QStringLiteral("/pagina.pdf");
    // This PDF is used three times: for the browser shot, and as the first and third of the
    // frame's documents. It is removed at the end.
    lumadex::testsupport::WriteSamplePdf(pdf);
    clientkit::SimpleBrowser browser;
    browser.resize(640, 480);
    browser.Navigate(pdf);
    browser.show();
    Save(&browser, "browser-pdf");

    // The frame reviewing three documents, then its summary.
    QFile note(output + QStringLiteral("/nota.txt"));
    note.open(QIODevice::WriteOnly);
    note.write("Perché sì: è così.\n");
    note.close();
    clientkit::CMultipleSignFrame frame;
    frame.setWindowTitle(QString::fromStdString(platform::ResourceString(317)));
    frame.resize(900, 680);
    auto& basket = frame.Basket();
    basket.docType = 2;
    basket.opType = 0;
    // nDoc matches the three elements pushed by the loop below.
    basket.nDoc = 3;
    const QString files[3] = {pdf, note.fileName(), pdf};
    const char* labels[3] = {"contratto.pdf", "nota.txt", "allegato.pdf"};
    for (int i = 0; i < 3; ++i) {
        auto element = std::make_unique<clientkit::ElementStruct>();
        element->inputPath = files[i];
        // The extension is the text after the last dot: ".../pagina.pdf" gives "pdf" and
        // ".../nota.txt" gives "txt".
        element->extension = files[i].section(QLatin1Char('.'), -1);
        element->label = QString::fromUtf8(labels[i]);
        // Indexes are 1-based strings, "1" to "3", while labels come from the fixed list above.
        element->index = QString::number(i + 1);
        element->type = 0;
        basket.elements.push_back(std::move(element));
    }
    // FillList runs only after all three elements are in the basket.
    frame.ListView()->FillList();
    frame.show();
    frame.ShowDocumentPane();
    Save(&frame, "frame");
    frame.ListView()->AcceptDocument(true);
    Save(&frame, "frame-summary");
    frame.hide();
    // Only the two documents are removed. The PNGs and the data folder stay below the output
    // folder.
    QFile::remove(pdf);
    QFile::remove(note.fileName());
    return 0;
}
