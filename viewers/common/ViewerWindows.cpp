/*
 * Provides the two ViewerWindows implementations that the factories at the end hand out.
 * HeadlessWindows refuses every request: it logs the refusal to standard error under the program's
 * name and reports a cancelled preview, an unshown result or a closed batch frame. KitWindows
 * copies a PreviewRequest into a DocumentStruct and runs the viewer's modal dialog. On IDOK it
 * copies the person's choices from the document back into the PreviewAnswer. A result report goes
 * to a tree dialog, and a batch goes to a VedrixBatchFrame whose interactive run gives the frame
 * state that ReviewBatch returns.
 */
#include "viewers/common/ViewerWindows.h"

#include <QApplication>
#include <QDialog>

#include <cstdio>

#include "clientkit/core/DocumentStruct.h"
#include "clientkit/widgets/PreviewDialog.h"
#include "clientkit/widgets/TreeXMLContent.h"
#include "platform/DialogControls.h"
#include "platform/MessageBox.h"
#include "viewers/common/DetailsPolicies.h"
#include "viewers/common/ElvarisPreview.h"
#include "viewers/common/ElvarisTreeContent.h"
#include "viewers/common/VedrixBatchFrame.h"

namespace viewers {

namespace {

class HeadlessWindows : public ViewerWindows {
public:
    explicit HeadlessWindows(Viewer viewer) : viewer_(viewer) {}
    bool Preview(const PreviewRequest& request, PreviewAnswer&) override
    {
        fprintf(stderr, "%s: nessuno schermo, anteprima di %s rifiutata\n", ProgramName(viewer_),
                qPrintable(request.shownPath));
        // False tells the caller that the person did not go on, so nothing is signed from this
        // preview.
        return false;
    }
    void ShowResult(const QString&, int) override
    {
        fprintf(stderr, "%s: nessuno schermo, esito non mostrato\n", ProgramName(viewer_));
    }
    int ReviewBatch(BatchRun&) override
    {
        fprintf(stderr, "%s: nessuno schermo, firma massiva non mostrata\n", ProgramName(viewer_));
        // FRAME_CLOSED is the state of a review that ended without results, so the caller sees the
        // same outcome as a person closing the frame.
        return FRAME_CLOSED;
    }

private:
    Viewer viewer_;
};

// The viewers' windows: the kit's dialogs with each viewer's policy, and Vedrix's batch frame.
class KitWindows : public ViewerWindows {
public:
    explicit KitWindows(Viewer viewer) : viewer_(viewer) {}

    bool Preview(const PreviewRequest& request, PreviewAnswer& answer) override
    {
        clientkit::DocumentStruct document;
        document.path = request.shownPath;
        document.shownName = request.shownName;
        document.tempFiles = request.documents;
        document.operation = request.operation;
        document.kind = request.kind;
        document.report = request.report;
        // Elvaris keeps the request's temporary files and applies its own time-stamp rule. The
        // lines after serve Vedrix only: they drop tempFiles and narrow timeStamp so that only a
        // preset 1 stays 1, while -1 and 0 both become 0.
        if (viewer_ == Viewer::Elvaris) return PreviewInElvaris(request, document, answer);
        document.tempFiles.clear();
        document.timeStamp = request.timeStamp == 1 ? 1 : 0;
        clientkit::SimpleBrowser_Dialog2 dialog;
        dialog.SetOpenQuestion(QString::fromUtf8(OPEN_EXTERNALLY_QUESTION));
        dialog.SetItemData(document);
        dialog.SetReportStyle(VedrixResultStyle());
        const int ended = dialog.DoModal();
        // Any end other than IDOK leaves answer untouched and reports a refusal.
        if (ended != platform::IDOK) return false;
        dialog.GetItemData(document);
        answer.timeStamp = document.timeStamp == 1;
        // A zero or negative signMode becomes 0, so the answer never carries a negative mode.
        answer.reSignOrAdd = document.signMode > 0 ? document.signMode : 0;
        answer.counterSigners = document.counterSignIndexes;
        return true;
    }

    void ShowResult(const QString& report, int operation) override
    {
        if (viewer_ == Viewer::Elvaris) {
            clientkit::DocumentStruct document;
            document.report = report;
            document.operation = operation;
            // kind 1 sets the Elvaris tree up for a signed document's report.
            document.kind = 1;
            ElvarisTreeContent tree;
            tree.SetDocument(document);
            tree.DoModal();
            return;
        }
        // Vedrix reads the report in the kit's own tree dialog, with its result style.
        clientkit::CTreeXMLContent tree(report, nullptr);
        tree.SetStyle(VedrixResultStyle());
        tree.DoModal();
    }

    int ReviewBatch(BatchRun& run) override
    {
        VedrixBatchFrame frame(run);
        return frame.RunInteractive();
    }

private:
    // Plain documents in the preview dialog, envelopes in the signature tree where the person
    // marks what the new signature applies to.
    static bool PreviewInElvaris(const PreviewRequest& request, clientkit::DocumentStruct& document, PreviewAnswer& answer)
    {
        // -1 (the person chooses) becomes TIME_STAMP_OPEN, and 0 or 1 pass through as a byte.
        document.timeStamp = request.timeStamp == -1 ? TIME_STAMP_OPEN : uint8_t(request.timeStamp);
        int ended = platform::IDCANCEL;
        // request.tree picks the signature tree for a signed document and the plain preview
        // otherwise.
        if (request.tree) {
            ElvarisTreeContent tree;
            tree.SetDocument(document);
            ended = tree.DoModal();
            // The document is read back whatever the dialog ended with, but answer is filled only
            // after IDOK below.
            tree.GetDocument(document);
        } else {
            ElvarisPreview preview;
            preview.SetDocument(document);
            ended = preview.DoModal();
            preview.GetDocument(document);
        }
        if (ended != platform::IDOK) return false;
        answer.timeStamp = document.timeStamp == 1;
        answer.reSignOrAdd = document.signMode > 0 ? document.signMode : 0;
        // Only reserved == 1 sets notSigned; any other value gives 0.
        answer.notSigned = document.reserved == 1 ? 1 : 0;
        answer.counterSigners = document.counterSignIndexes;
        return true;
    }

    Viewer viewer_;
};

}  // namespace

std::unique_ptr<ViewerWindows> MakeHeadlessWindows(Viewer viewer)
{
    return std::make_unique<HeadlessWindows>(viewer);
}

// Both factories take the viewer, because each window class chooses its dialogs and policy by it.
std::unique_ptr<ViewerWindows> MakeKitWindows(Viewer viewer)
{
    return std::make_unique<KitWindows>(viewer);
}

}  // namespace viewers
