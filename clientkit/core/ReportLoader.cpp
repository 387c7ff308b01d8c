/*
 * Reads the signing service's XML verification report with libxml2 within fixed bounds and turns
 * it into two results: DocumentFailure's code for the first document that really failed, and
 * CXMLTreeLoader's tree of report items. Every parse goes through ReadReport, which refuses
 * oversized text, any DOCTYPE and nesting deeper than MAX_DEPTH. The loader parses in its
 * constructor and keeps the document until Clear. FillTree then walks it depth first: elements
 * become items whose images come from their icon, name and status, and text becomes name/value
 * rows in StrutturaDati records reached through each item's data. A failure caused only by an
 * unchecked certificate is skipped by DocumentFailure and drawn as a warning in the tree.
 */
#include "clientkit/core/ReportLoader.h"

#include <QRegularExpression>

#include <optional>
#include <unordered_map>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "clientkit/core/SignatureVerdict.h"

namespace clientkit {

namespace {

// The loader holds its document as void*; this restores the libxml type.
xmlDocPtr Doc(void* document)
{
    return static_cast<xmlDocPtr>(document);
}

// A null libxml string gives a null QString, not an empty one.
QString Utf8(const xmlChar* text)
{
    return text ? QString::fromUtf8(reinterpret_cast<const char*>(text)) : QString();
}

// xmlNodeGetContent returns a copy that the caller must free. The callers also pass attribute
// nodes here, which yields the attribute's value.
QString Content(xmlNodePtr node)
{
    xmlChar* text = xmlNodeGetContent(node);
    QString value = Utf8(text);
    xmlFree(text);
    return value;
}

bool IsTextNode(xmlNodePtr node)
{
    return node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE;
}

// Deepest element nesting; stops looking deeper once past the limit.
int Depth(xmlNodePtr node, int depth)
{
    int deepest = depth;
    // The search stops once deepest passes MAX_DEPTH, because any larger value is refused all the
    // same. This keeps deep documents from being walked in full.
    for (xmlNodePtr child = node->children; child && deepest <= CXMLTreeLoader::MAX_DEPTH; child = child->next)
        if (child->type == XML_ELEMENT_NODE) deepest = std::max(deepest, Depth(child, depth + 1));
    return deepest;
}

// Text that is not an integer, such as "ok", reads as 0.
int StatusValue(const QString& text)
{
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    return ok ? value : 0;
}

QString Attribute(xmlNodePtr node, const char* name)
{
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    QString text = Utf8(value);
    xmlFree(value);
    return text;
}

// A missing status attribute is told apart from status 0, which StatusValue alone cannot do.
bool HasStatus(xmlNodePtr node, int status)
{
    return xmlHasProp(node, reinterpret_cast<const xmlChar*>("status")) &&
           StatusValue(Attribute(node, "status")) == status;
}

bool IsSignersIcon(const QString& icon)
{
    return icon == u"IDISIGNERS" || icon == u"IDISIGNER" || icon == u"IDICOUNTERSIGNERS" || icon == u"IDICOUNTERSIGNER";
}

// The code of an element's own outcome: the first child that carries only a label naming an
// outcome row; none when it has no such child.
std::optional<long> OwnCode(xmlNodePtr element)
{
    for (xmlNodePtr child = element->children; child; child = child->next) {
        if (child->type != XML_ELEMENT_NODE) continue;
        const xmlAttrPtr only = child->properties;
        // The child must carry exactly one attribute, and that attribute must be "label". For
        // example, <X label="Esito">0 Ok</X> gives code 0.
        if (!only || only->next || Utf8(only->name) != u"label") continue;
        if (IsStatusRow(Content(reinterpret_cast<xmlNodePtr>(only)))) return StatusRowCode(Content(child));
    }
    return std::nullopt;
}

// Whether a failed element (status 1) failed only for an unchecked certificate; judged: the
// answers so far.
bool UncheckedOnly(xmlNodePtr element, std::unordered_map<xmlNodePtr, bool>& judged)
{
    // The answer is memoised per element, so a subtree is judged once even when both
    // FailedDocument and ReadNode ask about it.
    if (auto known = judged.find(element); known != judged.end()) return known->second;
    int failed = 0, unchecked = 0;
    for (xmlNodePtr child = element->children; child; child = child->next) {
        // Only signer or counter-signer children with status 1 count as failures that are checked
        // in turn.
        if (child->type != XML_ELEMENT_NODE || !IsSignersIcon(Attribute(child, "icon")) || !HasStatus(child, 1))
            continue;
        ++failed;
        unchecked += UncheckedOnly(child, judged);
    }
    // The element's own status-row code goes in along with how many failed signer children failed
    // only as unchecked.
    const bool answer = FailedOnlyUnchecked(OwnCode(element), failed, unchecked);
    judged.emplace(element, answer);
    return answer;
}

// A report as the service writes it: no network, no entities, no DTD, no DOCTYPE, nesting within
// the loader's bounds; null when it is none.
xmlDocPtr ReadReport(const QString& report)
{
    // The size is checked before converting to UTF-8, so oversized text is never copied.
    if (report.size() > CXMLTreeLoader::MAX_REPORT_CHARS) return nullptr;
    const QByteArray text = report.toUtf8();
    // No XML_PARSE_NOENT, DTDLOAD or DTDATTR: entities stay unexpanded and no DTD is read.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    xmlDocPtr doc = xmlReadMemory(text.constData(), int(text.size()), nullptr, "UTF-8", options);
    if (!doc) return nullptr;
    xmlNodePtr top = xmlDocGetRootElement(doc);
    // Any DOCTYPE gives the document an internal subset, so every report that declares one is
    // refused, even without entities.
    if (doc->intSubset || doc->extSubset || !top || Depth(top, 1) > CXMLTreeLoader::MAX_DEPTH) {
        xmlFreeDoc(doc);
        return nullptr;
    }
    return doc;
}

bool IsDocumentElement(xmlNodePtr node)
{
    static const QStringList documents{QStringLiteral("PKCS7SIGNATURE"), QStringLiteral("PKCS7ENCODE"),
                                       QStringLiteral("TSTTOKEN"),       QStringLiteral("XMLSIGNATURE"),
                                       QStringLiteral("PDFSIGNATURE"),   QStringLiteral("PKCS7DATA")};
    return node->type == XML_ELEMENT_NODE && documents.contains(Utf8(node->name));
}

// The first document at or below node, in the report's order, that failed for more than an
// unchecked certificate.
xmlNodePtr FailedDocument(xmlNodePtr node, std::unordered_map<xmlNodePtr, bool>& judged)
{
    // The search is preorder: a failed document is returned before any failed document nested
    // inside it.
    if (IsDocumentElement(node) && HasStatus(node, 1) && !UncheckedOnly(node, judged)) return node;
    for (xmlNodePtr child = node->children; child; child = child->next)
        if (child->type == XML_ELEMENT_NODE)
            if (xmlNodePtr failed = FailedDocument(child, judged)) return failed;
    return nullptr;
}

}  // namespace

// nullopt covers both an unreadable report and a report with no real failure. A failed document
// that has no status row of its own gives SIGNER_NOT_VERIFIED.
std::optional<long> DocumentFailure(const QString& report)
{
    xmlDocPtr doc = ReadReport(report);
    if (!doc) return std::nullopt;
    std::unordered_map<xmlNodePtr, bool> judged;
    std::optional<long> code;
    if (xmlNodePtr failed = FailedDocument(xmlDocGetRootElement(doc), judged))
        code = OwnCode(failed).value_or(SIGNER_NOT_VERIFIED);
    xmlFreeDoc(doc);
    return code;
}

bool IsStatusRow(const QString& name)
{
    return name == u"Codice errore" || name == u"Esito";
}

bool IsSizeRow(const QString& name)
{
    return name == u"dimensione in bytes" || name == u"Lunghezza";
}

long StatusRowCode(const QString& value)
{
    // The leading number must be followed by whitespace or the end of the text. For example, "0
    // Ok" gives 0, "Firma non valida (20204)" gives 20204, and "0Ok" or "Errore" gives -1.
    static const QRegularExpression leading(QStringLiteral("^\\s*(-?\\d+)(\\s|$)"));
    static const QRegularExpression trailing(QStringLiteral("\\((-?\\d+)\\)\\s*$"));
    QRegularExpressionMatch match = leading.match(value);
    if (!match.hasMatch()) match = trailing.match(value);
    return match.hasMatch() ? match.captured(1).toLong() : -1;
}

struct CXMLTreeLoader::Walk {
    ReportTree& tree;
    // The last label read anywhere in document order, not only the parent's own label; the text
    // nodes that follow are named by it.
    QString lastLabel;
    int items = 0;
    // Each element is judged once, however many of the nodes above it ask.
    std::unordered_map<xmlNodePtr, bool> uncheckedOnly;
};

CXMLTreeLoader::CXMLTreeLoader(const QString& report, int callerValue, const QString& documentPath)
    : report_(report), callerValue_(callerValue), documentPath_(documentPath)
{
    LoadXml();
}

CXMLTreeLoader::~CXMLTreeLoader()
{
    Clear();
}

bool CXMLTreeLoader::LoadXml()
{
    // A parse that failed leaves document_ null, so a later call parses again.
    if (document_) return loaded_;
    xmlDocPtr doc = ReadReport(report_);
    if (!doc) return false;
    document_ = doc;
    loaded_ = true;
    return true;
}

int CXMLTreeLoader::FillTree(ReportTree& tree)
{
    // FillTree returns -1 when the report was not loaded or has no named root; the tree is then
    // left untouched.
    if (!document_) return -1;
    xmlNodePtr top = xmlDocGetRootElement(Doc(document_));
    if (!top || !top->name || !*top->name) return -1;
    Walk walk{tree, {}, 0, {}};
    AddNode(walk, top, ROOT_ITEM, 1);
    return 0;
}

void CXMLTreeLoader::AddNode(Walk& walk, void* nodePtr, ReportItem parent, int depth)
{
    auto node = static_cast<xmlNodePtr>(nodePtr);
    // Depth counts from 1 at the root. Once MAX_ITEMS items exist, nothing further is read, text
    // rows included.
    if (walk.items >= MAX_ITEMS || depth > MAX_DEPTH) return;
    const ReportItem item = ReadNode(walk, node, parent);
    if (node->type != XML_ELEMENT_NODE) return;
    for (xmlNodePtr child = node->children; child; child = child->next) AddNode(walk, child, item, depth + 1);
}

ReportItem CXMLTreeLoader::ReadNode(Walk& walk, void* nodePtr, ReportItem parent)
{
    auto node = static_cast<xmlNodePtr>(nodePtr);
    // Text is stored under the enclosing item. For example, <ROW label="Esito">0</ROW> makes no
    // item of its own, because it has a lone attribute, and adds the row Esito=0 to its parent's
    // item.
    if (IsTextNode(node)) {
        const QString value = Content(node);
        // Whitespace between elements is layout, not a value.
        if (!value.trimmed().isEmpty()) AddDetailRows(walk.tree, parent, walk.lastLabel, value);
        return parent;
    }
    if (node->type != XML_ELEMENT_NODE) return parent;

    const QString element = Utf8(node->name);
    QString label, icon, level, index;
    bool hasLabel = false, hasStatus = false, hasIcon = false, hasLevel = false, hasIndex = false;
    int status = -1;
    int attributes = 0;
    // The first occurrence of each attribute wins; other attributes count only towards the total.
    for (xmlAttrPtr attribute = node->properties; attribute; attribute = attribute->next) {
        ++attributes;
        const QString name = Utf8(attribute->name);
        const QString value = Content(reinterpret_cast<xmlNodePtr>(attribute));
        if (name == u"label" && !hasLabel) {
            hasLabel = true;
            label = value;
            walk.lastLabel = value;
        } else if (name == u"status" && !hasStatus) {
            hasStatus = true;
            status = StatusValue(value);
        } else if (name == u"icon" && !hasIcon) {
            hasIcon = true;
            icon = value;
        } else if (name == u"level" && !hasLevel) {
            hasLevel = true;
            level = value;
        } else if (name == u"index" && !hasIndex) {
            hasIndex = true;
            index = value;
        }
    }

    // Elements whose text belongs to the enclosing item.
    static const QStringList detailElements{QStringLiteral("CERTCHAIN"), QStringLiteral("CONTENT"),
                                            QStringLiteral("STATUS"), QStringLiteral("LENGTH"),
                                            QStringLiteral("SIGNERNUM")};
    ReportItem item = parent;
    // An element becomes an item only when it is not a detail element, does not carry exactly one
    // attribute (a lone attribute marks a row label) and the item cap is not reached. Otherwise
    // its children attach to the parent's item.
    if (!detailElements.contains(element) && attributes != 1 && walk.items < MAX_ITEMS) {
        // A signature whose certificate alone went unchecked is drawn as a warning, never as a
        // wrong signature; the report's own status stays for whoever reads the report.
        const int shown = status == 1 && UncheckedOnly(node, walk.uncheckedOnly) ? 2 : status;
        const int image = GetIconIndex(walk.tree, icon, element, shown);
        item = walk.tree.InsertItem(parent, ItemLabel(label), image);
        ++walk.items;
    }
    // These rows go to the item just made or, when none was made, to the parent's item.
    if (AddsPositionRows()) {
        if (!index.isEmpty()) AddRow(walk.tree, item, QStringLiteral("Indice"), index);
        if (!level.isEmpty()) AddRow(walk.tree, item, QStringLiteral("Livello"), level);
    }
    return item;
}

QString CXMLTreeLoader::ItemLabel(const QString& label) const
{
    // Only "n." directly before a digit is removed, so "Firmatario n.1" becomes "Firmatario 1".
    static const QRegularExpression numbered(QStringLiteral("n\\.(?=\\d)"));
    QString text = label;
    return text.remove(numbered);
}

void CXMLTreeLoader::AddRow(ReportTree& tree, ReportItem item, const QString& name, const QString& value)
{
    if (item == ROOT_ITEM) return;
    // Item data 0 means the item has no record yet. Records are numbered from 1, so the first one
    // pushed sets data 1 and lives at details_[0].
    const quintptr data = tree.ItemData(item);
    StrutturaDati* record = nullptr;
    if (data > 0 && data <= details_.size()) {
        record = details_[data - 1].get();
    } else {
        details_.push_back(std::make_unique<StrutturaDati>());
        record = details_.back().get();
        tree.SetItemData(item, details_.size());
    }
    record->AddRow(name, value);
}

void CXMLTreeLoader::AddDetailRows(ReportTree& tree, ReportItem item, const QString& name, const QString& value)
{
    if (item == ROOT_ITEM) return;
    // A trust flag of 2 swaps the item's image: 0 becomes 11, 2 becomes 13, and any other image
    // becomes 12.
    if (name == u"Accreditamento" && value == u"2") {
        const int image = tree.ItemImage(item);
        tree.SetItemImage(item, image == 0 ? 11 : image == 2 ? 13 : 12);
    }
    QString stored = value;
    if (IsStatusRow(name)) {
        // "Codice errore" counts as success only when the text is exactly "0", while "Esito" is
        // parsed. For example, Esito "1 Errore" turns item "Firma" into "Firma : Esito 1 Errore".
        const bool ok = name == u"Codice errore" ? value == u"0" : StatusRowCode(value) == 0;
        if (!ok) tree.SetItemText(item, QStringLiteral("%1 : %2 %3").arg(tree.ItemText(item), name, value));
        if (name == u"Codice errore" && value == u"0") stored = QStringLiteral("Ok");
    } else if (IsSizeRow(name)) {
        tree.SetItemText(item, QStringLiteral("%1 : dimensione %2").arg(tree.ItemText(item), value));
    }
    if (ZeroIsOkInEveryRow() && value == u"0") stored = QStringLiteral("Ok");
    AddRow(tree, item, name, stored);
}

void CXMLTreeLoader::GetDetails(quintptr itemData, StrutturaDati*& details) const
{
    // An item data value that names no record leaves details as it was.
    if (itemData > 0 && itemData <= details_.size()) details = details_[itemData - 1].get();
}

int CXMLTreeLoader::GetIconIndex(ReportTree& tree, const QString& icon, const QString& element, int status)
{
    // Images for status 0, 1, 2, -1 (no status) and any other status.
    auto pick = [status](int s0, int s1, int s2, int none, int other) {
        switch (status) {
        case 0: return s0;
        case 1: return s1;
        case 2: return s2;
        case -1: return none;
        default: return other;
        }
    };
    // With neither an icon nor a status, the generic image 3 is used.
    if (icon.isEmpty() && status == -1) return 3;
    if (icon == u"IDIXMLDOC") return pick(31, 32, 33, 32, 32);
    if (icon == u"IDIXSLLIST") return pick(39, 37, 38, 37, 37);
    if (icon == u"IDIXSLDOC") return pick(34, 35, 36, 35, 35);
    if (icon == u"IDICHAIN") return pick(10, 17, 30, 17, 17);
    if (icon == u"IDITSTAMP") return pick(14, 15, 16, 15, 15);
    if (icon == u"IDIP7DATA") return 21;
    if (icon == u"IDIP7DATA2") return tree.AddDocumentIcon(documentPath_);
    if (icon == u"IDIP7SIGN" || icon == u"IDICERT" || icon == u"IDIP7CRYPT") {
        if (element == u"PKCS7SIGNATURE" || element == u"PKCS7ENCODE") return pick(18, 19, 20, 3, 3);
        if (element == u"CHAINCERT") return 26;
        // Unlike the other signature images, here a missing status draws the failure image 1.
        return pick(0, 1, 2, 1, 3);
    }
    if (icon == u"IDISIGNERS") return pick(4, 5, 6, 3, 3);
    if (icon == u"IDICOUNTERSIGNERS") return pick(27, 28, 29, 3, 3);
    if (icon == u"IDICOUNTERSIGNER") return pick(23, 24, 25, 3, 3);
    if (icon == u"IDISIGNER") return pick(7, 8, 9, 3, 3);
    return 3;
}

void CXMLTreeLoader::Clear()
{
    details_.clear();
    // loaded_ keeps its value, but a later LoadXml parses again because document_ is null.
    if (document_) xmlFreeDoc(Doc(document_));
    document_ = nullptr;
}

}  // namespace clientkit
