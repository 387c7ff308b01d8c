#include "client/SigningRoad.h"

#include <QDialog>
#include <QFile>
#include <QFileInfo>


#include "client/DocumentPane.h"
#include "client/FileDigest.h"
#include "client/KdlServiceClient.h"
#include "client/KdlApp.h"
#include "client/KdlTreeView.h"
#include "client/ReplaceFileDialog.h"
#include "client/RowListView.h"
#include "client/WaitingWork.h"
#include "client/WorkingFiles.h"
#include "platform/AtomicFile.h"
#include "clientkit/core/DocumentStruct.h"
#include "clientkit/core/FileNames.h"
#include "clientkit/widgets/ConfermaSostituzioneFile.h"
#include "clientkit/widgets/WaitingSplash.h"
#include "platform/MessageBox.h"

namespace kdl {

namespace {

int Box(DocumentViews& v, const QString& text, unsigned flags = platform::MB_OK)
{
    return v.app.MessageBoxHidingSplash(text, flags);
}

bool IsSignAndEncrypt(int operation) { return operation == 30 || operation == 50; }
bool IsQualified(int operation) { return operation == 40 || operation == 50 || operation == 120 || operation == 140; }

// The signer for a parallel signature: a new login. 1 go on, 0 nothing to sign, -1 stop.
int AskAnotherSigner(DocumentViews& v, const clientkit::DocumentStruct& record)
{
    auto& client = v.app.Client();
    for (;;) {
        client.Logout();
        Box(v, CKDLApp::Text(229));
        QString err, name;
        client.Logon(err);
        bool logged = false;
        client.IsLogged(logged, err);
        if (logged) client.UserDN(name, err);
        if (!logged || name.isEmpty()) {
            if (Box(v, CKDLApp::Text(230), platform::MB_YESNO) != platform::IDYES) return -1;
            continue;
        }
        if (!record.signerNames.contains(name)) return 1;
        if (Box(v, CKDLApp::Text(231), platform::MB_YESNO) != platform::IDYES) return 0;
    }
}

// Hashed away from the GUI thread: a large document must not freeze the window.
bool DocumentUnchanged(const clientkit::DocumentStruct& record)
{
    bool unchanged = false;
    RunWithWaitingSplash([&] { unchanged = IsFileUnchanged(record.path, record.digest); });
    return unchanged;
}

// The tree may show a later report of the opened file (Decifra/Verifica) in a record of its own,
// which knows nothing of the opening: what the file is, and the digest it had when it was opened,
// are the opened record's, the one the pane shows from.
void TakeOpenedFile(clientkit::DocumentStruct& record, const clientkit::DocumentStruct& opened)
{
    if (!record.digest.isEmpty()) return;
    record.digest = opened.digest;
    record.encoding = opened.encoding;
    record.kind = opened.kind;
    record.detached = opened.detached;
    record.AppendTempFiles(opened.tempFiles);
}

}  // namespace

int SignSelected(DocumentViews& v, int operation)
{
    clientkit::StartWaitingSplash(true);
    clientkit::DocumentStruct record;
    const clientkit::DocumentStruct* treeRecord = v.tree.GetDocument();
    const clientkit::DocumentStruct* paneRecord = v.pane.GetDocument();
    auto stop = [&](int result) {
        record.Clear();
        clientkit::StartWaitingSplash(false);
        return result;
    };
    // Sign-and-encrypt never starts from the tree's marks: it always makes a new envelope.
    if (!treeRecord && paneRecord) {
        record.CopyFrom(*paneRecord);
    } else if (treeRecord && v.tree.GetMode() == MODE_OPENED && paneRecord && treeRecord->path == paneRecord->path
               && !IsSignAndEncrypt(operation)) {
        record.CopyFrom(*treeRecord);
        TakeOpenedFile(record, *paneRecord);
        const bool unmarked = record.counterSignIndexes.isEmpty() && record.signMode <= 0;
        if (operation != 110 && operation != 120 && unmarked && record.kind == 1) {
            const QString text = CKDLApp::Text(224).replace(QLatin1String("%s"), v.app.Caption());
            if (Box(v, text, platform::MB_YESNO | platform::MB_ICONQUESTION) != platform::IDYES) return stop(-1);
            record.signMode = 1;
        } else if ((operation == 130 || operation == 140) && unmarked && record.kind == 7) {
            const QString text = CKDLApp::Text(225).replace(QLatin1String("%s"), v.app.Caption());
            if (Box(v, text, platform::MB_YESNO | platform::MB_ICONQUESTION) != platform::IDYES) return stop(-1);
            record.signMode = 2;
        }
    } else if (paneRecord) {
        record.CopyFrom(*paneRecord);
        if (IsSignAndEncrypt(operation)) {
            record.counterSignIndexes.clear();
            record.signMode = 0;
        }
    } else if (!treeRecord) {
        // Nothing opened: the unchanged check refuses the empty record.
    } else {
        Box(v, CKDLApp::Text(226), platform::MB_ICONERROR);
        return stop(-1);
    }
    record.operation = operation;
    const int result = SignDocument(v, record);
    v.pane.CloseDocument();
    if (result != 0) v.tree.CloseDocument();
    const QList<QModelIndex> selected = v.list.Selection()->selectedRows();
    if (!selected.isEmpty())
        v.list.Selection()->select(selected.first(), QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
    return stop(result);
}

int SignDocument(DocumentViews& v, clientkit::DocumentStruct& record)
{
    const int op = record.operation;
    if (op == 10 || op == 40 || IsSignAndEncrypt(op) || op == 130 || op == 140)
        record.timeStamp = Box(v, CKDLApp::Text(228), platform::MB_YESNO | platform::MB_ICONQUESTION) == platform::IDYES;
    if (record.kind > 7) return -1;
    const QString envelope = record.path + QStringLiteral(".p7m");
    switch (record.kind) {
    case 1: record.outputPath = record.signMode == 1 ? envelope : record.path; break;
    case 4: case 5: record.outputPath = (op == 110 || op == 120) ? record.path : envelope; break;
    case 6: case 7: record.outputPath = (op == 130 || op == 140) ? record.path : envelope; break;
    default: record.outputPath = envelope; break;
    }
    bool sign = true;
    if (record.signMode == 2) {
        const int another = AskAnotherSigner(v, record);
        if (another < 0) return -1;
        if (another == 0) {
            record.outputPath = record.path;
            sign = false;
        }
    }
    if (sign) {
        QString err;
        const int result = SignCore(v, record, err);
        if (result != 0) {
            if (!err.isEmpty()) Box(v, err);
            else if (result != -1) Box(v, QStringLiteral("Errore non tracciato (%1)").arg(result));
            return result;
        }
        if (!err.isEmpty()) {
            Box(v, err);
            return 0;
        }
        if ((op == 10 || op == 40) && record.counterSignIndexes.isEmpty()
            && Box(v, CKDLApp::Text(232), platform::MB_YESNO | platform::MB_ICONQUESTION) == platform::IDYES) {
            record.path = record.outputPath;
            RunWithWaitingSplash([&] { ComputeFileSha1(record.path, record.digest); });
            record.signMode = 2;
            record.kind = 1;
            SignDocument(v, record);
            return 0;
        }
    }
    v.list.AddFileItem(record.outputPath, op);
    return 0;
}

int SignCore(DocumentViews& v, clientkit::DocumentStruct& record, QString& err)
{
    const int op = record.operation;
    const int smime = v.app.IsSmimeEnabled() ? 1 : 0;
    const QString options = record.detached != 0 && !record.tempFiles.isEmpty() ? record.tempFiles.first() : QString();
    // Sign-and-encrypt ends in ".p7m.enc": that is the file asked about, and the one written.
    QString finalOutput = IsSignAndEncrypt(op) ? record.outputPath + QStringLiteral(".enc") : record.outputPath;
    // The output takes its name only where nothing stands then, or over the regular file the user
    // agreed to replace (the one that stood there when asked).
    std::optional<platform::FileIdentity> replaces;
    if (clientkit::CConfermaSostituzioneFile::FileExists(finalOutput)) {
        const std::optional<platform::FileIdentity> asked = platform::RegularFileAt(QFile::encodeName(finalOutput).toStdString());
        CKdlConfermaSostituzioneFile dialog(finalOutput, v.app.Caption(), &v.list);
        clientkit::ShowWaitingSplash(false);
        const int ended = dialog.DoModal();
        clientkit::ShowWaitingSplash(true);
        if (ended != 1 || dialog.GetResult() == clientkit::CConfermaSostituzioneFile::STOP) return -1;
        replaces = asked;
        if (!dialog.GetNewPath().isEmpty()) {
            // The dialog asks about a name it is given that is taken already.
            finalOutput = dialog.GetNewPath();
            replaces = platform::RegularFileAt(QFile::encodeName(finalOutput).toStdString());
        }
        if (!IsSignAndEncrypt(op)) record.outputPath = finalOutput;
    }
    int wipeMode = 0;
    if (IsSignAndEncrypt(op)) {
        const bool sure = v.app.IsSureDelete();
        const int answer = Box(v, CKDLApp::Text(sure ? 258 : 259), platform::MB_YESNOCANCEL | platform::MB_ICONQUESTION);
        if (answer == platform::IDCANCEL) return -1;
        wipeMode = answer == platform::IDYES ? (sure ? 2 : 1) : 0;
        if (wipeMode != 0) {
            if (v.tree.GetDocument()) v.tree.LockDocument(false);
            if (v.pane.GetDocument()) v.pane.LockDocument(false);
        }
    }
    clientkit::ShowWaitingSplash(true);
    if (!DocumentUnchanged(record)) {
        Box(v, CKDLApp::Text(260), platform::MB_ICONERROR);
        return -1;
    }
    auto& client = v.app.Client();
    QString signer;
    QString written;  // the service's output, private until the document is checked again
    WorkingOutputNote writtenNote;
    int result = -1;
    if (IsSignAndEncrypt(op)) {
        // The client checks the document again itself, before the envelope is placed and the
        // document wiped: afterwards there may be no document left to check.
        QString output = finalOutput;
        result = client.SignAndEncryptFile(record.path, options, smime, IsQualified(op), wipeMode, record.timeStamp,
                                           output, record.report, err, record.digest, replaces);
        if (result == DOCUMENT_CHANGED) {
            record.report.clear();
            err.clear();
            Box(v, CKDLApp::Text(260), platform::MB_ICONERROR);
            return -1;
        }
        if (result == 0) record.outputPath = output;
    } else {
        v.pane.LockDocument(false);
        v.tree.LockDocument(false);
        if (!CreateWorkingFile(LastExtension(record.outputPath), written)) {
            Box(v, CKDLApp::Text(255), platform::MB_ICONERROR);
            return -1;
        }
        writtenNote.Add(written);
        // Only a file the service wrote counts as its output.
        QFile::remove(written);
        const bool qualified = IsQualified(op);
        if ((op == 10 || op == 40) && !record.counterSignIndexes.isEmpty())
            result = client.CounterSignFile(record.path, options, smime, qualified, record.timeStamp,
                                            record.counterSignIndexes, written, signer, record.report, err);
        else if (op == 10 || op == 40)
            result = client.SignFile(record.path, options, record.signMode, smime, qualified, record.timeStamp, written,
                                     signer, record.report, err);
        else if (op == 110 || op == 120)
            result = client.SignXmlFile(record.path, options, record.signMode, smime, qualified, record.timeStamp,
                                        written, signer, record.report, err);
        else if (op == 130 || op == 140)
            result = client.SignPdfFile(record.path, options, record.signMode, smime, qualified, record.timeStamp,
                                        written, signer, record.report, err);
    }
    auto dropWritten = [&] { if (!written.isEmpty()) QFile::remove(written); };
    if (result == 0 && !IsSignAndEncrypt(op) && !DocumentUnchanged(record)) {
        // Changed while the service worked (a PIN dialog can stay open for long): nothing is kept.
        dropWritten();
        record.report.clear();
        err.clear();
        Box(v, CKDLApp::Text(260), platform::MB_ICONERROR);
        return -1;
    }
    bool placed = true;
    if (result == 0 && !written.isEmpty())
        RunWithWaitingSplash([&] {
            placed = platform::CopyFileToPlace(QFile::encodeName(written).toStdString(),
                                               QFile::encodeName(record.outputPath).toStdString(), replaces);
        });
    if (!placed) {
        dropWritten();
        err = CKDLApp::Text(255) + QStringLiteral("\n") + record.outputPath;
        result = -1;
    }
    dropWritten();
    if (!record.report.isEmpty()) {
        // What the tree keeps after an operation names the user's output, never working files.
        clientkit::DocumentStruct shown;
        shown.CopyFrom(record);
        shown.tempFiles.clear();
        shown.path = record.outputPath;
        v.tree.SetDocument(shown, MODE_OPERATION);
        v.tree.ShowReport(record.report);
    }
    if (!signer.isEmpty()) record.signerNames.append(signer);
    v.pane.LockDocument(true);
    v.tree.LockDocument(true);
    if (result != 0) return result;
    // A wipe that failed leaves the document, and its row, where they are.
    if (wipeMode != 0 && !clientkit::PathExists(record.path) && record.listIndex >= 0
        && record.listIndex < v.list.Model().rowCount() && v.list.PathOf(record.listIndex) == record.path)
        v.list.Model().removeRow(record.listIndex);
    return 0;
}

}  // namespace kdl
