/*
 * Specialises the kit's report tree for KDL. The constructor installs KdlDetailsPolicy, and
 * MakeLoader makes every report load through CKdlTreeLoader. ClassifyNode turns each node's
 * details and image into the category the kit's tree works with. OffersMarking and the caption
 * methods read app_ for the counter-sign setting and the texts, so the app must outlive the view.
 */
#include "client/KdlTreeView.h"

#include "client/KdlApp.h"
#include "clientkit/core/DocumentStruct.h"
#include "platform/MessageBox.h"

namespace kdl {

namespace {

// Image of a certificate shown in the chain; a node with it and a Cert. row classifies as 3.
constexpr int CHAIN_CERTIFICATE_IMAGE = 26;

// Linear search over the first count names; a count of 0 finds nothing.
bool HasRow(const clientkit::StrutturaDati& details, const QString& name)
{
    for (int i = 0; i < details.count; ++i)
        if (details.names[size_t(i)] == name) return true;
    return false;
}

// Certificate nodes: the three status images, and the same three once the report says the
// certificate is qualified.
bool IsCertificateImage(int image)
{
    return (image >= 0 && image <= 2) || (image >= 11 && image <= 13);
}

}  // namespace

clientkit::DetailsPolicy KdlDetailsPolicy()
{
    clientkit::DetailsPolicy policy;
    policy.skippedNames = {QStringLiteral("Cert."), QStringLiteral("Livello"), QStringLiteral("Indice")};
    policy.titleFormat = QStringLiteral("%1's Details");
    policy.lastRowFirst = false;
    return policy;
}

CKdlTreeView::CKdlTreeView(CKDLApp& app, QWidget* parent) : CMyTreeView(parent), app_(app)
{
    // Set at construction, so every details dialog of this view uses it.
    SetDetailsPolicy(KdlDetailsPolicy());
}

int CKdlTreeView::ShowReport(const QString& report)
{
    LoadXml(report);
    // A report that did not load leaves the tree as LoadXml left it and raises an error box; the
    // result is 0 either way.
    if (!Loader()->IsLoaded()) app_.MessageBoxHidingSplash(CKDLApp::Text(IDS_REPORT_UNREADABLE), platform::MB_ICONERROR);
    return 0;
}

std::unique_ptr<clientkit::CXMLTreeLoader> CKdlTreeView::MakeLoader(const QString& report) const
{
    return std::make_unique<CKdlTreeLoader>(report, GetMode(), GetDocumentPath());
}

clientkit::CMyTreeView::NodeClass CKdlTreeView::ClassifyNode(QTreeWidgetItem* item) const
{
    // The kit's classification is kept; only category is overwritten here.
    NodeClass node = CMyTreeView::ClassifyNode(item);
    if (!item) return node;
    const clientkit::StrutturaDati* details = clientkit::NodeDetails(Loader(), item);
    // No details at all gives 5, and details with no rows give -1.
    if (!details) {
        node.category = 5;
    } else if (details->count == 0) {
        node.category = -1;
    } else {
        // Only a certificate node carrying its certificate offers the certificate view.
        const int image = clientkit::TreeWidgetReport::Image(item);
        const bool certificate = HasRow(*details, QStringLiteral("Cert."));
        // Both a Cert. row and a matching image are needed: image 26 gives 3 and a status image
        // gives 4. Any other node with rows gives 2, even a status-image node without a Cert. row.
        if (certificate && image == CHAIN_CERTIFICATE_IMAGE) node.category = 3;
        else if (certificate && IsCertificateImage(image)) node.category = 4;
        else node.category = 2;
    }
    return node;
}

bool CKdlTreeView::OffersMarking(const NodeClass& node) const
{
    if (!CMyTreeView::OffersMarking(node) || !app_.IsCounterSignEnabled()) return false;
    const clientkit::DocumentStruct* document = GetDocument();
    // With no document loaded, marking is offered.
    if (!document) return true;
    // A signed PDF takes only an added signature; a detached signature is signed anew.
    if (document->kind == 7 && node.kind != 1) return false;
    return document->detached == 0;
}

QString CKdlTreeView::SignCaption(int kind, bool marked) const
{
    // Caption ids go in pairs from 318: kind 0 marked is 318 and unmarked 319, kind 1 gives
    // 320/321, kind 2 gives 322/323. Kinds outside 0..2 get no caption.
    return kind >= 0 && kind <= 2 ? CKDLApp::Text(318 + 2 * kind + (marked ? 0 : 1)) : QString();
}

clientkit::ExpandCaptions CKdlTreeView::ExpandItemCaptions() const
{
    return {CKDLApp::Text(324), CKDLApp::Text(325)};
}

}  // namespace kdl
