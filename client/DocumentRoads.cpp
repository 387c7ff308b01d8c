/*
 * Builds the opened document's tree and browser views inside the main frame's placeholders, then
 * wires the file list's road callbacks to them. One DocumentViews is held by a shared pointer, so
 * each lambda that needs the whole set keeps it alive for as long as the list's roads hold that
 * lambda. Simpler lambdas capture only the tree or pane pointer. Sign family and marks are read
 * from the tree's record alone.
 */
#include "client/DocumentRoads.h"

#include <QMenu>
#include <QVBoxLayout>

#include <memory>

#include "client/DocumentPane.h"
#include "client/KdlApp.h"
#include "client/KdlTreeView.h"
#include "client/MainFrame.h"
#include "client/OpeningRoad.h"
#include "client/RowListView.h"
#include "client/SelectedOperations.h"
#include "client/SigningRoad.h"

namespace kdl {

namespace {

// Gives place a margin-free layout holding widget, so the view fills the pane, and returns widget
// so the caller can keep configuring it.
template <typename Widget>
Widget* Fill(QWidget* place, Widget* widget)
{
    auto* layout = new QVBoxLayout(place);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(widget);
    return widget;
}

}  // namespace

void InstallDocumentRoads(CKDLApp& app)
{
    CMainFrame* frame = app.Frame();
    CRowListView* list = frame->List();
    auto* tree = Fill(frame->TreePlace(), new CKdlTreeView(app, frame->TreePlace()));
    tree->setObjectName(QStringLiteral("signatureTree"));
    auto* pane = Fill(frame->DocumentPanePlace(), new SimpleBrowser_Dialog(app, frame->DocumentPanePlace()));
    pane->setObjectName(QStringLiteral("documentBrowser"));
    auto views = std::make_shared<DocumentViews>(DocumentViews{app, *list, *tree, *pane});

    ListRoads& roads = list->Roads();
    roads.openDocument = [views](int row) { OpenDocument(*views, row); };
    roads.treePath = [tree] { return tree->GetDocumentPath(); };
    roads.panePath = [pane] { return pane->GetDocumentPath(); };
    // Each view holds its own copy of the record, so both must be closed.
    roads.closeDocuments = [tree, pane] {
        tree->CloseDocument();
        pane->CloseDocument();
    };
    roads.signFamily = [tree] {
        const clientkit::DocumentStruct* record = tree->GetDocument();
        if (!record) return SignFamily::Plain;
        // Counter-sign indexes decide the family whatever signMode says; otherwise signMode 2
        // means parallel and anything else plain.
        if (!record->counterSignIndexes.isEmpty()) return SignFamily::CounterSign;
        return record->signMode == 2 ? SignFamily::Parallel : SignFamily::Plain;
    };
    roads.signSelected = [views](int operation) { SignSelected(*views, operation); };
    roads.processSelected = [views](int operation, int wipeMode) { ProcessSelected(*views, operation, wipeMode); };
    roads.marksExist = [tree] {
        const clientkit::DocumentStruct* record = tree->GetDocument();
        return record && (!record->counterSignIndexes.isEmpty() || record->signMode > 0);
    };
    // Marking a signer changes what the list may offer.
    if (tree->ContextMenu())
        QObject::connect(tree->ContextMenu(), &QMenu::triggered, list, [list] { list->RefreshStates(); }, Qt::QueuedConnection);
}

}  // namespace kdl
