/*
 * Turns a gathered selection into enabled commands and menu labels. SetOperationStates fills the
 * flags for one selection. For a selection of several files, SummariseKinds and
 * ApplyMultipleSelection set the sign, XML and PDF flags. Enabled maps a command number to its
 * flag, LabelString picks the string numbers of relabelled items, and NamesBasket decides whether
 * a sign command goes to the basket.
 */
#include "client/OperationStates.h"

#include <QString>

namespace kdl {

bool OperationFlags::Enabled(int command) const
{
    switch (command) {
    case CMD_OPEN: return open;
    case CMD_VIEW_FILE: return viewFile;
    case CMD_SELECT_ALL: return selectAll;
    case CMD_SIGN:
    case CMD_SIGN_MENU: return sign;
    case CMD_QUALIFIED_SIGN:
    case CMD_QUALIFIED_SIGN_MENU: return qualifiedSign;
    case CMD_XML_SIGN: return xmlSign;
    case CMD_PDF_SIGN: return pdfSign;
    case CMD_PDF_QUALIFIED_SIGN: return pdfQualifiedSign;
    case CMD_XML_QUALIFIED_SIGN: return xmlQualifiedSign;
    case CMD_ENCRYPT:
    case CMD_ENCRYPT_MENU: return encrypt;
    case CMD_QUALIFIED_SIGN_ENCRYPT: return qualifiedSignEncrypt;
    case CMD_SIGN_ENCRYPT: return signEncrypt;
    case CMD_TIMESTAMP: return timeStamp;
    case CMD_DECRYPT_VERIFY: return decryptVerify;
    case CMD_REMOVE: return remove;
    case CMD_SECURE_DELETE: return secureDelete;
    case CMD_PROTECT: return protect;
    default: return true;
    }
}

// Example: one file selected, shown, kind 4. This gives open false, viewFile true, selectAll
// false, remove, encrypt, protect, timeStamp and secureDelete true, all sign flags true, XML true,
// PDF false, decryptVerify false. open is enabled unless only files are selected.
void SetOperationStates(OperationFlags& f, int selection, bool shown, bool folder, int kind, int selectedCount)
{
    const bool rows = selection == ROWS_SELECTED;
    const bool filesOnly = rows && !folder;
    f.open = !filesOnly;
    f.viewFile = filesOnly && selectedCount == 1;
    f.selectAll = selection == NOTHING_SELECTED || (rows && folder);
    f.remove = rows;
    f.secureDelete = f.encrypt = f.protect = f.timeStamp = rows;
    f.sign = f.qualifiedSign = f.signEncrypt = f.qualifiedSignEncrypt = filesOnly && shown;
    f.xmlSign = f.xmlQualifiedSign = filesOnly && shown && (kind == 4 || kind == 5);
    f.pdfSign = f.pdfQualifiedSign = filesOnly && shown && (kind == 6 || kind == 7);
    // XML and PDF flags are true only when the file is shown. For an XML or PDF kind that is not
    // shown, decryptVerify therefore depends only on the kind and the count.
    f.decryptVerify = filesOnly && kind != 0 && kind != 4 && selectedCount == 1 && !f.xmlSign && !f.xmlQualifiedSign &&
                      !f.pdfSign && !f.pdfQualifiedSign;
}

// Kinds 0, 4, 5, 6 and 7.
bool IsPlainKind(int kind)
{
    return kind == 0 || (kind >= 4 && kind <= 7);
}

// Examples: [4,4] gives 4 and true. [0,6,0] gives 0 and false, and the scan goes on. [1,3] gives 1
// and false, and the scan stops at the second entry. An empty list keeps -1 and false.
KindSummary SummariseKinds(const QList<int>& kinds)
{
    KindSummary summary;
    if (kinds.isEmpty()) return summary;
    summary.commonKind = kinds.first();
    summary.allOfOneKind = true;
    for (qsizetype i = 1; i < kinds.size(); ++i) {
        const int kind = kinds[i];
        if (kind == summary.commonKind) continue;
        summary.allOfOneKind = false;
        const bool plainAndPdf = (kind == 0 && summary.commonKind == 6) || (kind == 6 && summary.commonKind == 0);
        if (!plainAndPdf) break;
    }
    return summary;
}

void ApplyMultipleSelection(OperationFlags& f, const KindSummary& summary)
{
    // XML signing needs every kind to be 4 and PDF signing every kind to be 6, so kinds 5 and 7
    // never enable them here.
    const bool xml = summary.allOfOneKind && summary.commonKind == 4;
    const bool pdf = summary.allOfOneKind && summary.commonKind == 6;
    f.sign = f.qualifiedSign = true;
    f.xmlSign = f.xmlQualifiedSign = xml;
    f.pdfSign = f.pdfQualifiedSign = pdf;
}

int LabelString(int menu, int command, bool multiple, SignFamily family)
{
    // CounterSign 0, Parallel 1, Plain 2. Example: a single sign in the list menu with Parallel
    // gives 299 + 1 = 300.
    const int familyOffset = family == SignFamily::CounterSign ? 0 : family == SignFamily::Parallel ? 1 : 2;
    if (multiple) {
        if (menu == 10013) {
            switch (command) {
            case CMD_SIGN: return 287;
            case CMD_QUALIFIED_SIGN: return 288;
            case CMD_XML_SIGN: return 289;
            case CMD_XML_QUALIFIED_SIGN: return 290;
            case CMD_PDF_SIGN: return 291;
            case CMD_PDF_QUALIFIED_SIGN: return 292;
            default: return 0;
            }
        }
        // Menu 10228 relabels only the non-qualified sign commands, and 10235 only the qualified
        // ones. The list menu covers both.
        if (menu == 10228) return command == CMD_SIGN ? 293 : command == CMD_XML_SIGN ? 294 : command == CMD_PDF_SIGN ? 295 : 0;
        if (menu == 10235)
            return command == CMD_QUALIFIED_SIGN ? 296 : command == CMD_XML_QUALIFIED_SIGN ? 297
                 : command == CMD_PDF_QUALIFIED_SIGN ? 298 : 0;
        return 0;
    }
    const bool list = menu == 10013;
    switch (command) {
    case CMD_SIGN: return (list || menu == 10228) ? 299 + familyOffset : 0;
    case CMD_QUALIFIED_SIGN: return (list || menu == 10235) ? 302 + familyOffset : 0;
    case CMD_XML_SIGN: return (list || menu == 10228) ? 305 : 0;
    case CMD_XML_QUALIFIED_SIGN: return (list || menu == 10235) ? 306 : 0;
    case CMD_PDF_SIGN: return (list || menu == 10228) ? 307 : 0;
    case CMD_PDF_QUALIFIED_SIGN: return (list || menu == 10235) ? 308 : 0;
    default: return 0;
    }
}

bool NamesBasket(const QString& label)
{
    return label.toLower().contains(QStringLiteral("basket"));
}

}  // namespace kdl
