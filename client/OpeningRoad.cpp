/*
 * Opens one row of the file list for viewing. OpenDocument builds a short-lived Opening around the
 * shared views, and Run does the work. Run picks and checks the row, hashes the file, asks the
 * service for its kind, and hands plain kinds (0, 4, 6) to ViewPlain and envelope kinds (1, 2, 3,
 * 5, 7) to ViewEnvelope. Both viewers add their working copies to record_.tempFiles and give the
 * record to the document pane and the signature tree. Every failing path returns through Fail, so
 * the destructor clears the record.
 */
#include "client/OpeningRoad.h"

#include <QFile>
#include <QFileInfo>
#include <QXmlStreamWriter>

#include "client/DocumentPane.h"
#include "client/FileDigest.h"
#include "client/KdlApp.h"
#include "client/OperationStates.h"
#include "client/RowListView.h"
#include "client/WaitingWork.h"
#include "client/WorkingFiles.h"
#include "clientkit/core/DocumentStruct.h"
#include "clientkit/core/FileNames.h"
#include "client/KdlTreeView.h"
#include "platform/FileDialogs.h"
#include "platform/MessageBox.h"
#include "service/BusFailure.h"

namespace kdl {

namespace {

// The code ViewPlain compares against: when the report has no ADDEDCONTENT and the code equals
// this value, the tree gets the plain description instead of the report.
constexpr int XML_VERIFIED_WITHOUT_CONTENT = 20204;

// Where the opening ends whatever happened: the record's files go unless a view holds a copy.
class Opening {
public:
    Opening(DocumentViews& views) : v_(views) {}
    // Successful paths leave clear_ false, so the record stays as it was handed to the pane and
    // the tree.
    ~Opening() { if (clear_) record_.Clear(); }

    int Run(int row, bool fromCommandLine);

private:
    int Box(const QString& text, unsigned flags = platform::MB_OK) { return v_.app.MessageBoxHidingSplash(text, flags); }
    // Marks the record for clearing and passes the result through unchanged, so each failing path
    // can end with return Fail(code).
    int Fail(int result) { clear_ = true; return result; }
    bool AddWorkingCopy();
    void ShowInPane();
    int ViewPlain(const QString& name, const QString& sizeText);
    int ViewEnvelope();
    bool ContentCopy(QString& content);

    DocumentViews& v_;
    clientkit::DocumentStruct record_;
    bool clear_ = false;
    QString err_;
};

// Copies the opened file under the waiting splash, with the same last extension. On failure the
// record is left untouched and false comes back. On success the copy joins tempFiles and the
// record counts as opened.
bool Opening::AddWorkingCopy()
{
    QString copy;
    bool made = false;
    RunWithWaitingSplash([&] { made = MakeWorkingCopy(record_.path, LastExtension(record_.path), copy); });
    if (!made) return false;
    record_.tempFiles.append(copy);
    record_.operation = MODE_OPENED;
    return true;
}

// The current document is closed before the new record is set, then the record is locked and
// shown, in that order.
void Opening::ShowInPane()
{
    v_.pane.CloseDocument();
    v_.pane.SetDocument(record_);
    v_.pane.LockDocument(true);
    v_.pane.ShowDocument();
}

// The working copy is made first. If the extension is then refused, the copy is already in
// tempFiles and goes with the record that Fail clears. Any error text left by the kind query is
// shown only after the pane displays the document.
int Opening::ViewPlain(const QString& name, const QString& sizeText)
{
    if (!AddWorkingCopy()) {
        Box(CKDLApp::Text(239));
        return Fail(3);
    }
    if (!v_.app.IsAllowedExtension(name)) {
        Box(CKDLApp::Text(249));
        return Fail(-1);
    }
    ShowInPane();
    if (!err_.isEmpty()) Box(err_);
    v_.tree.CloseDocument();
    QString report;
    int code = 0;
    // Only kind 4 asks the service to verify. Every file it produces is removed at once, and only
    // its report and code are kept.
    if (record_.kind == 4) {
        QStringList produced;
        QString err;
        v_.app.Client().OpenSignedFile(record_.path, QString(), 2, produced, report, err, &code);
        for (const QString& file : produced) clientkit::RemoveOwnedPath(file);
    }
    // For kind 4 with a report lacking ADDEDCONTENT and code XML_VERIFIED_WITHOUT_CONTENT, the
    // description is shown. The same happens for kinds 0 and 6, whose report stays empty. A kind 4
    // report with any other code is shown in full.
    if (!report.isEmpty() && (report.contains(QLatin1String("ADDEDCONTENT")) || code != XML_VERIFIED_WITHOUT_CONTENT)) {
        v_.tree.SetDocument(record_, MODE_OPENED);
        v_.tree.ShowReport(report);
    } else {
        v_.tree.SetDocument(record_, MODE_DESCRIPTION);
        v_.tree.ShowReport(DescriptionFragment(name, sizeText));
    }
    return 0;
}

// Detached content is looked for at the envelope's path without its last extension. If no file is
// there, the user is asked (string 250 for kind 3, 251 otherwise). Answering No ends quietly with
// false. Answering Yes lets the user pick a file, and an empty choice leaves made false, which
// gives message 238.
bool Opening::ContentCopy(QString& content)
{
    const QString expected = clientkit::WithoutLastExtension(record_.path);
    QString chosen = expected;
    if (!QFileInfo(expected).isFile()) {
        const int question = record_.kind == 3 ? 250 : 251;
        if (Box(CKDLApp::Text(question), platform::MB_YESNO | platform::MB_ICONQUESTION) != platform::IDYES) return false;
        const QString extension = LastExtension(expected);
        chosen = v_.app.GetHooks().chooseOpenFile(expected, platform::TypeFilter(extension));
    }
    bool made = false;
    if (!chosen.isEmpty())
        RunWithWaitingSplash([&] { made = MakeWorkingCopy(chosen, LastExtension(expected), content); });
    if (!made) {
        Box(CKDLApp::Text(238));
        return false;
    }
    record_.tempFiles.append(content);
    return true;
}

int Opening::ViewEnvelope()
{
    QString content;
    // Example: kind 1 with detached 1 needs content, kind 3 with encoding 5 does not, and kind 2
    // never does.
    const bool needsContent = (record_.kind == 3 && record_.encoding != 5) || (record_.kind == 1 && record_.detached == 1);
    if (needsContent && !ContentCopy(content)) return Fail(-1);
    // Of the kinds that reach here, only kind 5 opens with mode 2. Kinds 1, 2, 3 and 7 use mode 3.
    const int mode = (record_.kind == 4 || record_.kind == 5) ? 2 : 3;
    QStringList produced;
    v_.app.Client().OpenSignedFile(record_.path, content, mode, produced, record_.report, err_);
    if (needsContent) {
        // The content copy is the one document: the pane shows it and a new signature signs it.
        // The service names it again as what it opened (or removes it when the signature does
        // not match it); kept twice it would make the pane speak of several files.
        for (const QString& file : produced) {
            if (file != content) clientkit::RemoveOwnedPath(file);
        }
    } else if (record_.kind != 4 && record_.kind != 5 && !produced.isEmpty()) {
        record_.tempFiles += produced;
    } else {
        for (const QString& file : produced) clientkit::RemoveOwnedPath(file);
        if (!AddWorkingCopy()) {
            Box(CKDLApp::Text(239));
            return Fail(3);
        }
    }
    record_.operation = MODE_OPENED;
    // The tree and the pane are updated only when a report came back. Without one, any error is
    // shown and the record is cleared.
    if (!record_.report.isEmpty()) {
        v_.tree.CloseDocument();
        v_.tree.SetDocument(record_, MODE_OPENED);
        v_.tree.ShowReport(record_.report);
        ShowInPane();
    }
    if (!err_.isEmpty()) Box(err_);
    // An empty report returns 0 as success does, so Run still reselects the row and refreshes the
    // list's states.
    if (record_.report.isEmpty()) return Fail(0);
    return 0;
}

// A command-line open always takes row 0, and only when that row has a name. row below 0 needs
// exactly one selected row. The column checks refuse a size of "-", an empty folder and an empty
// name, each with its own message.
int Opening::Run(int row, bool fromCommandLine)
{
    CRowListView& list = v_.list;
    QStandardItemModel& model = list.Model();
    if (fromCommandLine) {
        if (model.rowCount() == 0 || model.item(0, CRowListView::NAME)->text().isEmpty()) return 0;
        row = 0;
    } else if (row < 0) {
        QList<int> rows;
        for (const QModelIndex& index : list.Selection()->selectedRows()) rows.append(index.row());
        if (rows.isEmpty()) return 1;
        if (rows.size() > 1) {
            Box(CKDLApp::Text(244));
            return 2;
        }
        row = rows.first();
    }
    if (row >= model.rowCount()) return 1;
    const QString name = model.item(row, CRowListView::NAME)->text();
    const QString folder = model.item(row, CRowListView::FOLDER)->text();
    const QString sizeText = model.item(row, CRowListView::SIZE)->text();
    if (sizeText == QLatin1String("-")) return Box(CKDLApp::Text(239)), 3;
    if (folder.isEmpty()) return Box(CKDLApp::Text(221)), 3;
    if (name.isEmpty()) return Box(CKDLApp::Text(247)), 3;

    record_.path = list.PathOf(row);
    record_.listIndex = row;
    // Returns 3 without reopening only when both the pane and the tree show this path. If only one
    // of them does, the file is opened again.
    if (v_.pane.GetDocumentPath() == record_.path && v_.tree.GetDocumentPath() == record_.path) return 3;
    int hashed = -1;
    // The SHA-1 digest goes into the record before the kind query. A hashing failure returns 3
    // with no message.
    RunWithWaitingSplash([&] { hashed = ComputeFileSha1(record_.path, record_.digest); });
    if (hashed != 0) return 3;

    int encoding = 0, kind = 0, detached = 0;
    const int result = v_.app.Client().GetFileTypeP7(record_.path, encoding, kind, detached, err_);
    if (result != 0) {
        // The service may not have been asked at all: what failed on the bus is told instead.
        Box(wrapperbus::IsBusFailure(result) ? err_ : CKDLApp::Text(248));
        return Fail(result);
    }
    record_.encoding = encoding;
    record_.kind = kind;
    record_.detached = detached;

    int viewed = 0;
    switch (kind) {
    case -1:
        if (!err_.isEmpty()) Box(err_);
        return Fail(4);
    // Plain kinds are shown as they are.
    case 0: case 4: case 6:
        viewed = ViewPlain(name, sizeText);
        break;
    // Envelope kinds go through the service's opening.
    case 1: case 2: case 3: case 5: case 7:
        viewed = ViewEnvelope();
        break;
    // A kind number outside the service's known range is reported with the service's text if any,
    // and the record is cleared.
    default:
        Box(!err_.isEmpty() ? err_ : QStringLiteral("Errore non definito (%1)").arg(result));
        return Fail(5);
    }
    // Codes from the viewers are returned as they are, with the record already marked for
    // clearing.
    if (viewed != 0) return viewed;
    // Selecting the opened row again keeps the list selection on the shown document. RefreshStates
    // then recomputes the flags, which now count the row as shown.
    if (!fromCommandLine && row >= 0) {
        list.Selection()->clearSelection();
        list.Selection()->select(model.index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    list.RefreshStates();
    return 0;
}

}  // namespace

// Writes one PKCS7DATA element with STATUS and LENGTH children. The writer escapes the name and
// size text. STATUS carries the last extension with its first character dropped by mid(1).
QString DescriptionFragment(const QString& name, const QString& sizeText)
{
    QString fragment;
    QXmlStreamWriter xml(&fragment);
    xml.writeStartElement(QStringLiteral("PKCS7DATA"));
    xml.writeAttribute(QStringLiteral("icon"), QStringLiteral("IDIP7DATA2"));
    xml.writeAttribute(QStringLiteral("label"), name);
    xml.writeAttribute(QStringLiteral("status"), QStringLiteral("0"));
    xml.writeAttribute(QStringLiteral("level"), QStringLiteral("1"));
    xml.writeStartElement(QStringLiteral("STATUS"));
    xml.writeAttribute(QStringLiteral("label"), QStringLiteral("Tipo File"));
    xml.writeCharacters(LastExtension(name).mid(1));
    xml.writeEndElement();
    xml.writeStartElement(QStringLiteral("LENGTH"));
    xml.writeAttribute(QStringLiteral("label"), QStringLiteral("dimensione"));
    xml.writeCharacters(sizeText);
    xml.writeEndElement();
    xml.writeEndElement();
    return fragment;
}

int OpenDocument(DocumentViews& views, int row, bool fromCommandLine)
{
    // The temporary Opening lives until the end of this statement, so any clearing of the record
    // happens before the caller gets the code.
    return Opening(views).Run(row, fromCommandLine);
}

}  // namespace kdl
