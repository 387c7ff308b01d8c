/*
 * Chooses the tree image for each report node from its icon name, element and status, with one
 * table for each viewer. It also decides which service codes the viewers' client accepts. Both
 * tables share the envelope and signer rules, while Elvaris adds XML and stylesheet icons and
 * chain certificates, and can add the document's own icon to the tree. CViewerTreeLoader picks the
 * table by viewer_.
 */
#include "viewers/common/ViewerClient.h"

namespace viewers {

namespace {

bool IsEnvelopeIcon(const QString& icon)
{
    return icon == u"IDIP7SIGN" || icon == u"IDICERT" || icon == u"IDIP7CRYPT";
}

bool IsEnvelopeElement(const QString& element)
{
    return element == u"PKCS7SIGNATURE" || element == u"PKCS7ENCODE";
}

// status 0, 1, 2 to first, first + 1, first + 2; any other status to other.
int ByStatus(int status, int first, int other)
{
    // For example, ByStatus(1, 4, 3) gives 5 and ByStatus(-1, 4, 3) gives 3.
    return status >= 0 && status <= 2 ? first + status : other;
}

// The signers and their countersigners, drawn alike by both viewers (with one plain image a
// forged countersignature would look like a sound one); the unknown image for any other icon.
int SignerIconIndex(const QString& icon, int status)
{
    if (icon == u"IDISIGNERS") return ByStatus(status, 4, 3);
    if (icon == u"IDICOUNTERSIGNERS") return ByStatus(status, 27, 3);
    if (icon == u"IDICOUNTERSIGNER") return ByStatus(status, 23, 3);
    if (icon == u"IDISIGNER") return ByStatus(status, 7, 3);
    return 3;
}

}  // namespace

bool CViewerClient::IsAcceptedCode(int code) const
{
    // NOT_PKCS7 and OUTPUT_NOT_OPENED join the usable codes, so a file that is not an envelope, or
    // an output left unopened, does not count as a failure.
    return clientkit::IsContentUsable(code) || code == clientkit::OUTPUT_NOT_OPENED || code == clientkit::NOT_PKCS7;
}

int VedrixIconIndex(const QString& icon, const QString& element, int status)
{
    // A node with no icon and status -1 takes the unknown image 3.
    if (icon.isEmpty() && status == -1) return 3;
    // Vedrix uses 17 for status 1 only; Elvaris (below) maps status 0 to 10, status 2 to 30 and
    // anything else to 17.
    if (icon == u"IDICHAIN") return status == 1 ? 17 : 10;
    if (icon == u"IDITSTAMP") return status == 0 ? 14 : status == 2 ? 16 : 15;
    if (icon == u"IDIP7DATA") return 21;
    if (IsEnvelopeIcon(icon)) {
        if (IsEnvelopeElement(element)) return ByStatus(status, 18, 3);
        // An envelope icon on a non-envelope element gives 1 for status -1 and 0 to 2 otherwise.
        return status == -1 ? 1 : ByStatus(status, 0, 3);
    }
    return SignerIconIndex(icon, status);
}

int ElvarisIconIndex(clientkit::ReportTree& tree, const QString& documentPath, const QString& icon,
                     const QString& element, int status)
{
    if (icon.isEmpty() && status == -1) return 3;
    if (icon == u"IDIXMLDOC") return ByStatus(status, 31, 32);
    if (icon == u"IDIXSLLIST") return status == 0 ? 39 : status == 2 ? 38 : 37;
    if (icon == u"IDIXSLDOC") return ByStatus(status, 34, 35);
    if (icon == u"IDICHAIN") return status == 0 ? 10 : status == 2 ? 30 : 17;
    if (icon == u"IDITSTAMP") return status == 0 ? 14 : status == 2 ? 16 : 15;
    if (icon == u"IDIP7DATA") return 21;
    // The index comes from the tree itself, which adds an image for the document at documentPath.
    if (icon == u"IDIP7DATA2") return tree.AddDocumentIcon(documentPath);
    if (IsEnvelopeIcon(icon)) {
        if (IsEnvelopeElement(element)) return ByStatus(status, 18, 3);
        if (element == u"CHAINCERT") return 26;
        return status == -1 ? 1 : ByStatus(status, 0, 3);
    }
    return SignerIconIndex(icon, status);
}

int CViewerTreeLoader::GetIconIndex(clientkit::ReportTree& tree, const QString& icon, const QString& element,
                                    int status)
{
    return viewer_ == Viewer::Vedrix ? VedrixIconIndex(icon, element, status)
                                     : ElvarisIconIndex(tree, documentPath_, icon, element, status);
}

QString CViewerTreeLoader::ItemLabel(const QString& label) const
{
    return viewer_ == Viewer::Vedrix ? label : CXMLTreeLoader::ItemLabel(label);
}

}  // namespace viewers
