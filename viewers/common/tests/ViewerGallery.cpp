// Renders the viewers' windows to PNG files for a person to look at (run under Xvfb): Vedrix's
// preview with and without the time-stamp box, Elvaris's tree with a marked signer, Vedrix's result
// tree and a details dialog.
// Usage: viewers_gallery OUTPUT_FOLDER
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>

#include <functional>

#include "clientkit/widgets/Dettagli.h"
#include "clientkit/widgets/PreviewDialog.h"
#include "clientkit/widgets/SignatureTree.h"
#include "clientkit/widgets/TreeXMLContent.h"
#include "platform/ResourceLibrary.h"
#include "testing/SamplePdf.h"
#include "testing/Screenshot.h"
#include "viewers/common/DetailsPolicies.h"
#include "clientkit/core/ClientTempFiles.h"
#include "viewers/common/ElvarisTreeContent.h"
#include "viewers/common/VedrixBatchFrame.h"

namespace ts = lumadex::testsupport;

namespace {

QString output;

const char* REPORT =
    "<PKCS7SIGNATURE icon=\"IDIP7SIGN\" label=\"CAdES \" status=\"0\" level=\"0\">"
    "<LENGTH label=\"Lunghezza\">12</LENGTH>"
    "<SIGNERS icon=\"IDISIGNERS\" label=\"Firmatari :2 \" status=\"0\" level=\"0\">"
    "<SIGNER icon=\"IDISIGNER\" label=\"Firmatario n.1:CN=Niccolò Rossi\" status=\"0\" level=\"0\" index=\"1\">"
    "<SUBJECT label=\"Soggetto\">CN=Niccolò Rossi, O=Società Più</SUBJECT>"
    "<ALGOR label=\"Algoritmo\">SHA256</ALGOR>"
    "</SIGNER>"
    "<SIGNER icon=\"IDISIGNER\" label=\"Firmatario n.2:CN=Perché Sì\" status=\"1\" level=\"0\" index=\"2\">"
    "<STATUS label=\"Esito\">(1)</STATUS>"
    "</SIGNER>"
    "</SIGNERS>"
    "</PKCS7SIGNATURE>";

// Writes the widget's picture under the output folder with ".png" appended to name, so
// "vedrix-result-tree" becomes output + "/vedrix-result-tree.png". The caption is the widget's
// window title.
void Save(QWidget* w, const char* name)
{
    ts::Settle();
    ts::SaveScreenshot(ts::WithCaption(w->grab(), w->windowTitle()), output + QLatin1Char('/') + QLatin1String(name) + ".png");
}

// Acts on the modal dialog that run opens, grabs it and closes it.
void SaveModal(const char* name, const std::function<void()>& run, const std::function<void(QWidget*)>& act = {})
{
    // The timer is armed before run() because DoModal blocks in its own event loop until the
    // dialog closes; the 300 ms single shot fires inside that loop. If no modal widget is active
    // when it fires, nothing is grabbed. The cast assumes the active modal widget is a QDialog.
    // Its reject() is what lets run() return.
    QTimer::singleShot(300, [name, act] {
        if (QWidget* w = QApplication::activeModalWidget()) {
            if (act) act(w);
            Save(w, name);
            static_cast<QDialog*>(w)->reject();
        }
    });
    run();
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // Exits with 1 when no output folder is given or the resource library cannot be loaded from
    // the build's stage folder.
    if (argc < 2 || !platform::LoadResourceLibraryFrom({LUMADEX_STAGE_DIR})) return 1;
    output = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(output);
    // The temporary folder and the files written into it are removed when main returns, after
    // every window below has been closed.
    QTemporaryDir folder;
    const QString text = folder.path() + "/fattura.txt";
    {
        // The block closes the file before any preview opens it, so the dialog reads the complete
        // text.
        QFile file(text);
        if (file.open(QIODevice::WriteOnly)) file.write("Fattura n. 12 – società: «Più Caffè»\nImporto: 1.250,00 €\n");
    }

    // Two passes give two pictures: timeStamp 0 with kind 0, then timeStamp 1 with kind 1, the two
    // values moving together.
    for (int timeStamp : {0, 1}) {
        clientkit::DocumentStruct document;
        document.path = text;
        document.operation = 10;
        document.kind = timeStamp;  // a signed one shows "Dettaglio Firma"
        document.report = QString::fromUtf8(REPORT);
        document.timeStamp = uint8_t(timeStamp);
        clientkit::SimpleBrowser_Dialog2 dialog;
        dialog.SetItemData(document);
        SaveModal(timeStamp ? "vedrix-preview-timestamp-preset" : "vedrix-preview-with-box", [&] { dialog.DoModal(); });
    }

    {
        clientkit::DocumentStruct document;
        document.path = "/tmp/contratto.pdf.p7m";
        document.operation = 10;
        document.kind = 1;
        document.report = QString::fromUtf8(REPORT);
        // uint8_t(-1) wraps to 255.
        document.timeStamp = uint8_t(-1);
        viewers::ElvarisTreeContent tree;
        tree.SetDocument(document);
        // The action runs while the dialog is shown. In REPORT's layout, top item 0 is the
        // envelope, its child 0 is the signers group and that group's child 0 is the first signer.
        // That signer is selected and OnFirma is called on it before the grab.
        SaveModal("elvaris-tree-marked-signer", [&] { tree.DoModal(); }, [&tree](QWidget* w) {
            auto* t = w->findChild<QTreeWidget*>();
            t->expandAll();
            t->setCurrentItem(t->topLevelItem(0)->child(0)->child(0));
            tree.OnFirma();
        });
    }

    {
        // Create builds the tree before DoModal so it can be expanded ahead of the picture.
        clientkit::CTreeXMLContent tree(QString::fromUtf8(REPORT), nullptr);
        tree.SetStyle(viewers::VedrixResultStyle());
        tree.Create();
        tree.Tree()->expandAll();
        SaveModal("vedrix-result-tree", [&] { tree.DoModal(); });
    }

    {
        // The batch frame with three documents, the first a PDF page, then its summary after one
        // is accepted.
        clientkit::CreateClientTempFolder();
        const QString pdf = folder.path() + "/contratto.pdf";
        ts::WriteSamplePdf(pdf);
        QFile pdfFile(pdf);
        pdfFile.open(QIODevice::ReadOnly);
        // The first entry holds the sample PDF's bytes with index "1". The loop adds two small XML
        // invoices with indexes "2" and "3".
        QList<viewers::BatchDocument> batch{{pdfFile.readAll(), {}, QStringLiteral("Contratto di fornitura – Caffè Più"), "1", -1}};
        for (int i = 2; i <= 3; ++i)
            batch.append({QString("<?xml version=\"1.0\"?>\n<fattura numero=\"%1\">Società Più – €\n</fattura>\n").arg(i).toUtf8(),
                          {}, QString("Fattura n. %1 – Caffè Più").arg(i), QString::number(i), -1});
        viewers::BatchRun run;
        run.documents = &batch;
        // Every document is reported as kind 0 with result 0.
        run.fileKind = [](const QString&, int& kind) {
            kind = 0;
            return 0;
        };
        viewers::VedrixBatchFrame frame(run);
        // The timer has &frame as its context and fires inside RunInteractive's loop. It grabs the
        // frame, accepts documents, grabs the summary, then closes the frame so RunInteractive
        // returns.
        QTimer::singleShot(300, &frame, [&frame] {
            Save(&frame, "vedrix-batch-frame");
            frame.AcceptDocument(false);
            frame.AcceptDocument(true);
            Save(&frame, "vedrix-batch-summary");
            frame.close();
        });
        frame.RunInteractive();
    }

    {
        clientkit::StrutturaDati rows;
        rows.AddRow("Soggetto", "CN=Niccolò Rossi, O=Società Più");
        rows.AddRow("Certificato", "QUJD");
        rows.AddRow("Algoritmo", "SHA256");
        rows.AddRow("Indice", "1");
        clientkit::CDettagli details("Firmatario n.1", rows, nullptr, viewers::DetailsPolicyOf(viewers::Viewer::Vedrix));
        // The details dialog is shown without a modal loop and grabbed at once; Save's settling
        // step comes before the grab.
        QDialog* d = details.Create();
        d->show();
        Save(d, "vedrix-details");
    }
    return 0;
}
