// Which operation commands of the file list are enabled, and which labels they carry, for a
// selection. Pure rules: the list view gathers the selection and applies the result.
#pragma once

#include <QList>

namespace kdl {

// Command numbers of the list and the toolbar.
enum Command : int {
    CMD_OPEN = 10077,
    CMD_VIEW_FILE = 10082,
    CMD_SELECT_ALL = 10083,
    CMD_REMOVE = 10092,
    CMD_SIGN = 10085,
    CMD_QUALIFIED_SIGN = 10086,
    CMD_ENCRYPT = 10087,
    CMD_SIGN_ENCRYPT = 10088,
    CMD_QUALIFIED_SIGN_ENCRYPT = 10089,
    CMD_TIMESTAMP = 10090,
    CMD_DECRYPT_VERIFY = 10091,
    CMD_SECURE_DELETE = 10103,
    CMD_PROTECT = 10139,
    CMD_XML_SIGN = 10183,
    CMD_XML_QUALIFIED_SIGN = 10184,
    CMD_PDF_SIGN = 10185,
    CMD_PDF_QUALIFIED_SIGN = 10186,
    CMD_SIGN_MENU = 10229,
    CMD_QUALIFIED_SIGN_MENU = 10230,
    CMD_ENCRYPT_MENU = 10232,
};

// The seventeen flags, in the order of the list's command table.
struct OperationFlags {
    bool open = true;
    bool viewFile = false;
    bool selectAll = false;
    bool sign = false;
    bool qualifiedSign = false;
    bool xmlSign = false;
    bool pdfSign = false;
    bool pdfQualifiedSign = false;
    bool xmlQualifiedSign = false;
    bool encrypt = false;
    bool qualifiedSignEncrypt = false;
    bool signEncrypt = false;
    bool timeStamp = false;
    bool decryptVerify = false;
    bool remove = false;
    bool secureDelete = false;
    bool protect = false;

    // The flag that gates a command (the pop-up commands share their button's flag); true for
    // commands outside the table.
    bool Enabled(int command) const;
    bool operator==(const OperationFlags&) const = default;
};

// Selection states: 0 an empty list, 1 nothing selected, 2 rows selected.
enum Selection : int { LIST_EMPTY = 0, NOTHING_SELECTED = 1, ROWS_SELECTED = 2 };

// The enabling table. shown: the selection is the document the tree or the document pane
// shows; kind: the last selected file's kind; selectedCount: the number of selected rows.
void SetOperationStates(OperationFlags& flags, int selection, bool shown, bool folder, int kind, int selectedCount);

// Kinds 0 (no envelope) and 4 to 7 (XML and PDF) are shown as they are.
bool IsPlainKind(int kind);

// The scan of a multiple selection's kinds: the common kind is the first; a plain and PDF mix
// keeps scanning but is not "all of one kind"; any other difference ends it.
struct KindSummary {
    int commonKind = -1;
    bool allOfOneKind = false;
};
KindSummary SummariseKinds(const QList<int>& kinds);
// What a multiple selection sets: sign and qualified sign on, XML and PDF from the summary.
void ApplyMultipleSelection(OperationFlags& flags, const KindSummary& summary);

// Label families of one document: what the tree's record asks for.
enum class SignFamily { CounterSign, Parallel, Plain };

// String numbers of the labels: for (menu, command); 0 when the command keeps its label.
// menu is 10013 (the list's menu), 10228 or 10235.
int LabelString(int menu, int command, bool multiple, SignFamily family);

// The basket rule: a label that names the basket (any letter case) sends the command there.
bool NamesBasket(const QString& label);

}  // namespace kdl
