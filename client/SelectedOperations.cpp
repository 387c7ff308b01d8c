#include "client/SelectedOperations.h"

#include <QDialog>
#include <QFile>
#include <QItemSelectionModel>
#include <QSet>
#include <QStandardItemModel>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <sys/stat.h>

#include "client/DocumentPane.h"
#include "client/FolderRemoval.h"
#include "client/KdlApp.h"
#include "client/ReplaceFileDialog.h"
#include "client/RowListView.h"
#include "clientkit/core/Archives.h"
#include "clientkit/core/DocumentStruct.h"
#include "clientkit/core/FileNames.h"
#include "clientkit/widgets/ConfermaSostituzioneFile.h"
#include "client/KdlTreeView.h"
#include "clientkit/widgets/WaitingSplash.h"
#include "platform/AtomicOutput.h"
#include "platform/FileDialogs.h"
#include "platform/MessageBox.h"
#include "platform/OutsideFile.h"

namespace kdl {

namespace {

const QString UNTRACKED = QStringLiteral("Errore non tracciato (%1)");
const QString ODD_ENTRY = QStringLiteral(
    "La cartella non può essere elaborata: %1 non è né un file né una cartella (un collegamento, una coda o un "
    "dispositivo).");
const QString SAME_NAME = QStringLiteral(
    "I file non possono essere raccolti in un unico archivio: più di un file si chiama %1.");
const QString GROUP_SUFFIX = QStringLiteral("vks");
const QString FOLDER_SUFFIX = QStringLiteral(".vkr");

bool IsFolder(const QString& path)
{
    struct stat st;
    return lstat(path.toUtf8().constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

QString BareName(const QString& path) { return path.mid(path.lastIndexOf(u'/') + 1); }

std::string Native(const QString& path) { return QFile::encodeName(path).toStdString(); }

struct Item {
    QString path;
    int row = -1;
    std::optional<platform::FileIdentity> packed;  // the file a group archive took in
};

class Operation {
public:
    Operation(DocumentViews& v, int operation, int wipeMode)
        : v_(v), client_(v.app.Client()), op_(operation), wipe_(wipeMode)
    {
    }
    int Run();

private:
    int Box(const QString& text, unsigned flags = platform::MB_OK) { return v_.app.MessageBoxHidingSplash(text, flags); }
    void Gather();
    int MakeGroupArchive();
    int MakeFolderArchive();
    // The replace question for an output already there; replaces: the regular file the user
    // agreed to replace, none when nothing stood there.
    int AskReplace(QString& output, std::optional<platform::FileIdentity>& replaces);
    int ChooseOutput(QString& output, std::optional<platform::FileIdentity>& replaces);
    int ProcessItem(const Item& item);
    int EncryptItem(const Item& item);
    int TimeStampItem(const Item& item);
    int OpenItem(const Item& item);
    int WipeItem(const Item& item);
    int CreateInto(const QString& input, const QString& output, const std::optional<platform::FileIdentity>& replaces);
    void RemovePlainItems();
    void DropUnusedArchive(const QString& output);
    // This command's archive is still the file it made (nothing took its name since).
    bool ArchiveStillOurs() const;
    void ShowReport(const QString& path, int mode);
    void RemoveRows(const Item& item);
    void AddOutputs();
    int Fail(int result);

    DocumentViews& v_;
    CQVWrapperClient& client_;
    const int op_;
    const int wipe_;
    QList<Item> files_, folders_;  // last selected first
    QList<FolderEntry> packed_;    // what the folder's archive holds, or what a folder wipe removes
    QString archive_;
    platform::FileIdentity archiveMade_;  // the archive as this command made it
    bool archiveDone_ = false;
    QString output_;
    QStringList outputs_;
    QString report_;
    QString err_;
};

void Operation::Gather()
{
    QList<int> rows;
    for (const QModelIndex& index : v_.list.Selection()->selectedRows(CRowListView::NAME)) rows.append(index.row());
    std::sort(rows.rbegin(), rows.rend());
    QStandardItemModel& model = v_.list.Model();
    for (int row : rows) {
        const QString path = v_.list.PathOf(row);
        // A folder row stays a folder when its folder is gone: packing it then fails cleanly.
        const bool folder =
            IsFolder(path) || (model.item(row, CRowListView::SIZE)->text() == u"-" &&
                               !platform::IsRegularFile(path.toUtf8().constData(), platform::OutsideLinks::REFUSE));
        (folder ? folders_ : files_).append({path, row, {}});
    }
}

int Operation::Run()
{
    Gather();
    if (files_.isEmpty() && folders_.isEmpty()) return 0;
    if (!files_.isEmpty() && !folders_.isEmpty()) {
        Box(CKDLApp::Text(252));
        return -1;
    }
    if (folders_.size() > 1) {
        Box(CKDLApp::Text(253));
        return -1;
    }
    const bool packs = op_ == 20 || op_ == 70 || op_ == 100;
    if (packs && files_.size() > 1 &&
        Box(CKDLApp::Text(254), platform::MB_YESNO | platform::MB_ICONQUESTION) == platform::IDYES &&
        MakeGroupArchive() != 0)
        return -1;
    if (packs && files_.isEmpty() && MakeFolderArchive() != 0) return -1;

    clientkit::StartWaitingSplash(true);
    for (const Item& item : files_ + folders_) {
        if (archiveDone_) break;  // the archive carried every item in one pass
        if (wipe_ != KEEP_PLAIN) {
            if (v_.tree.GetDocument()) v_.tree.LockDocument(false);
            if (v_.pane.GetDocument()) v_.pane.LockDocument(false);
        }
        output_.clear();
        outputs_.clear();
        report_.clear();
        err_.clear();
        if (const int result = ProcessItem(item)) return Fail(result);
        if (wipe_ != KEEP_PLAIN) RemoveRows(item);
        AddOutputs();
        if (!err_.isEmpty()) Box(err_);
    }
    clientkit::StartWaitingSplash(false);
    return 0;
}

int Operation::Fail(int result)
{
    clientkit::StartWaitingSplash(false);
    // Time stamp and decrypt/verify speak with the service's own text; the opening hands back
    // only the code, so its text is asked for here.
    const bool ownText = op_ == 60 || op_ == 70;
    if (ownText && err_.isEmpty() && result > 0) err_ = client_.Error2String(result);
    if (!err_.isEmpty()) Box(err_);
    else if (result != -1 && !ownText) Box(UNTRACKED.arg(result));
    return result;
}

int Operation::MakeGroupArchive()
{
    QSet<QString> names;
    for (const Item& file : files_) {
        if (names.contains(BareName(file.path))) {
            Box(SAME_NAME.arg(BareName(file.path)));
            return -1;
        }
        names.insert(BareName(file.path));
    }
    QString name = v_.app.GetHooks().chooseSaveFile(
        QStringLiteral("Archivio (*.%1)").arg(GROUP_SUFFIX), GROUP_SUFFIX);
    if (name.isEmpty()) {
        Box(CKDLApp::Text(238));
        return -1;
    }
    // The dialog asked about a file already there; the archive may take the place of that file.
    std::optional<platform::FileIdentity> replaces = platform::RegularFileAt(Native(name));
    if (name.right(3) != GROUP_SUFFIX) {
        // The dialog did not see this name: an archive already there is asked about here.
        name += u'.' + GROUP_SUFFIX;
        if (AskReplace(name, replaces) != 0) return -1;
    }
    QStringList paths;
    for (Item& file : files_) {
        // What the archive reads: the only file the deletion of the plain files removes later.
        file.packed = platform::RegularFileAt(Native(file.path));
        paths << file.path;
    }
    const int made = clientkit::CreateArchive(paths, name, replaces, &archiveMade_);
    if (made != 0) {
        Box(made == clientkit::ARCHIVE_NAME_TAKEN ? CKDLApp::Text(255) + u'\n' + name : CKDLApp::Text(255));
        return -1;
    }
    archive_ = name;
    return 0;
}

int Operation::MakeFolderArchive()
{
    QString folder = folders_.first().path;
    while (folder.size() > 1 && folder.endsWith(u'/')) folder.chop(1);
    QString odd;
    if (!ListFolderEntries(folder, packed_, odd)) {
        Box(CKDLApp::Text(256));
        return -1;
    }
    // The archive would leave these out, and the folder could then never be removed whole.
    if (!odd.isEmpty()) {
        Box(ODD_ENTRY.arg(odd));
        return -1;
    }
    QString target = folder + FOLDER_SUFFIX;
    std::optional<platform::FileIdentity> replaces;
    if (AskReplace(target, replaces) != 0) return -1;
    // Packed under a free name and then given its own: only where nothing stands, or over the
    // archive the user agreed to replace; whatever took the name meanwhile stays.
    const int made = clientkit::CreateFolderArchive(folder, target, replaces, &archiveMade_);
    if (made != 0) {
        Box(made == clientkit::ARCHIVE_NAME_TAKEN ? CKDLApp::Text(255) + u'\n' + target : CKDLApp::Text(256));
        return -1;
    }
    archive_ = target;
    return 0;
}

int Operation::AskReplace(QString& output, std::optional<platform::FileIdentity>& replaces)
{
    replaces.reset();
    if (!clientkit::CConfermaSostituzioneFile::FileExists(output)) return 0;
    const std::optional<platform::FileIdentity> asked = platform::RegularFileAt(Native(output));
    CKdlConfermaSostituzioneFile dialog(output, v_.app.Caption(), &v_.list);
    QDialog* splash = clientkit::WaitingSplashWindow();
    const bool splashShown = splash && splash->isVisible();
    if (splashShown) clientkit::ShowWaitingSplash(false);
    const int ended = dialog.DoModal();
    if (splashShown) clientkit::ShowWaitingSplash(true);
    if (ended != 1 || dialog.GetResult() == clientkit::CConfermaSostituzioneFile::STOP) return -1;
    replaces = asked;
    if (!dialog.GetNewPath().isEmpty()) {
        // The dialog asks about a name it is given that is taken already.
        output = dialog.GetNewPath();
        replaces = platform::RegularFileAt(Native(output));
    }
    return 0;
}

int Operation::ProcessItem(const Item& item)
{
    switch (op_) {
    case 20:
    case 100: return EncryptItem(item);
    case 70: return TimeStampItem(item);
    case 60: return OpenItem(item);
    case 90: return WipeItem(item);
    default: return 0;
    }
}

// The operation into an output named by the user instead of the usual one.
int Operation::CreateInto(const QString& input, const QString& output,
                          const std::optional<platform::FileIdentity>& replaces)
{
    const QString options = op_ == 100 ? QStringLiteral("ONLYME") : QString();
    // The file the service is about to read: the only one a deletion afterwards removes.
    const std::optional<platform::FileIdentity> plain = platform::RegularFileAt(Native(input));
    const int result = client_.P7CreatePlaced(op_ == 70 ? 2 : 1, input, output, options, replaces, report_, err_);
    if (result != 0) return result;
    output_ = output;
    if (op_ == 70) return 0;
    QString wipeError;
    const int wiped = client_.WipeFile(wipe_, input, plain, wipeError);
    if (wiped != 0 && err_.isEmpty()) err_ = wipeError;
    return wiped;
}

// The replace question for an output already there; a stop drops this command's archive.
int Operation::ChooseOutput(QString& output, std::optional<platform::FileIdentity>& replaces)
{
    if (AskReplace(output, replaces) == 0) return 0;
    if (!archive_.isEmpty()) platform::RemoveIfSame(Native(archive_), archiveMade_);
    return -1;
}

// An archive of this command that did not become an output is nobody's: it goes, unless
// something stands under the output's name, which may refer to it.
void Operation::DropUnusedArchive(const QString& output)
{
    if (!archive_.isEmpty() && !clientkit::PathExists(output)) platform::RemoveIfSame(Native(archive_), archiveMade_);
}

bool Operation::ArchiveStillOurs() const
{
    return platform::RegularFileAt(Native(archive_)) == std::optional(archiveMade_);
}

int Operation::EncryptItem(const Item& item)
{
    const QString input = archive_.isEmpty() ? item.path : archive_;
    const QString usual = input + QStringLiteral(".enc");
    QString output = usual;
    std::optional<platform::FileIdentity> replaces;
    if (ChooseOutput(output, replaces) != 0) return -1;
    int result;
    if (output != usual) result = CreateInto(input, output, replaces);
    else if (op_ == 20) result = client_.EncryptFile(input, wipe_, output_, report_, err_, replaces);
    else result = client_.ProtectFile(input, wipe_, output_, report_, err_, replaces);
    if (result != 0) {
        DropUnusedArchive(output);
        return result;
    }
    if (!archive_.isEmpty()) {
        archiveDone_ = true;
        if (wipe_ == KEEP_PLAIN) {
            QString wipeError;
            if (v_.app.IsSureDelete()) {
                if (ArchiveStillOurs() && client_.WipeFile(2, archive_, wipeError) != 0 && err_.isEmpty())
                    err_ = wipeError;
            } else {
                platform::RemoveIfSame(Native(archive_), archiveMade_);
            }
        } else {
            RemovePlainItems();
        }
    }
    if (!report_.isEmpty()) ShowReport(output_, MODE_OPERATION);
    return 0;
}

// The plain files or folder that went into the archive, now that its encryption is safe.
void Operation::RemovePlainItems()
{
    const bool secure = wipe_ == WIPE_PLAIN;
    QString err;
    if (!folders_.isEmpty()) {
        RemoveFolderContents(client_, packed_, secure, err);
    } else {
        for (const Item& file : files_) {
            // Only the file packed: one put at its name since stays.
            const bool removed = secure ? client_.WipeFile(2, file.path, err) == 0
                                        : file.packed && platform::RemoveIfSame(Native(file.path), *file.packed);
            if (!removed) {
                if (err.isEmpty()) err = CKDLApp::Text(255) + u'\n' + file.path;
                // A wipe that failed once fails for every file: nothing falls back to a plain deletion.
                if (secure) break;
            }
        }
    }
    if (err_.isEmpty()) err_ = err;
}

int Operation::TimeStampItem(const Item& item)
{
    const QString input = archive_.isEmpty() ? item.path : archive_;
    const QString usual = input + QStringLiteral(".tsr");
    QString output = usual;
    std::optional<platform::FileIdentity> replaces;
    if (ChooseOutput(output, replaces) != 0) return -1;
    const int result = output != usual ? CreateInto(input, output, replaces)
                                       : client_.TimeStampFile(input, output_, report_, err_, replaces);
    if (result != 0) {
        DropUnusedArchive(output);
        return result;
    }
    // The archive stays beside its token: the token means nothing without it.
    if (!archive_.isEmpty()) archiveDone_ = true;
    if (!report_.isEmpty()) ShowReport(output_, MODE_OPERATION);
    return 0;
}

int Operation::OpenItem(const Item& item)
{
    if (IsFolder(item.path)) return 0;
    int encoding = 0, kind = 0, detached = 0;
    if (const int result = client_.GetFileTypeP7(item.path, encoding, kind, detached, err_)) return result;
    QString content;
    if (kind == 3 && encoding != 5) {
        content = item.path.left(item.path.size() - 4);
        if (!clientkit::PathExists(content)) {
            if (Box(CKDLApp::Text(250), platform::MB_YESNO | platform::MB_ICONQUESTION) != platform::IDYES) return -1;
            const QString extension = content.right(3);
            QString chosen = v_.app.GetHooks().chooseOpenFile(content, platform::TypeFilter(extension));
            if (chosen.isEmpty()) {
                Box(CKDLApp::Text(238));
                return -1;
            }
            if (chosen.right(3) != extension) chosen += u'.' + extension;
            content = chosen;
        }
    }
    // A signed XML document is its own content: only its report is wanted, nothing is written.
    const bool xml = kind == 4 || kind == 5;
    QStringList produced;
    const int result = client_.OpenSignedFile(item.path, content, xml ? 2 : 0, produced, report_, err_);
    if (!xml) {
        produced.removeAll(content);  // the user's own document, not an output
        outputs_ = produced;
    }
    if (!report_.isEmpty()) ShowReport(item.path, MODE_OPENED);
    return result;
}

int Operation::WipeItem(const Item& item)
{
    if (!IsFolder(item.path)) {
        if (v_.tree.GetDocumentPath() == item.path || v_.pane.GetDocumentPath() == item.path) {
            v_.tree.CloseDocument();
            v_.pane.CloseDocument();
        }
        return client_.WipeFile(2, item.path, err_);
    }
    QString odd;
    if (!ListFolderEntries(item.path, packed_, odd)) {
        err_ = CKDLApp::Text(255) + u'\n' + item.path;
        return -1;
    }
    return RemoveFolderContents(client_, packed_, true, err_);
}

void Operation::ShowReport(const QString& path, int mode)
{
    // The tree's record names the user's file, never a working file.
    clientkit::DocumentStruct record;
    record.path = path;
    record.report = report_;
    record.operation = mode;
    v_.tree.SetDocument(record, mode);
    v_.tree.LoadXml(report_);
}

void Operation::RemoveRows(const Item& item)
{
    const QList<Item> rows = archiveDone_ ? files_ + folders_ : QList<Item>{item};
    // Only rows whose files are really gone leave the list.
    for (const Item& row : rows) {
        if (!clientkit::PathExists(row.path)) v_.list.RemoveItems(false, row.row);
    }
}

void Operation::AddOutputs()
{
    const QStringList paths = !outputs_.isEmpty() ? outputs_ : output_.isEmpty() ? QStringList() : QStringList{output_};
    for (const QString& path : paths) v_.list.AddFileItem(path, op_);
}

}  // namespace

int ProcessSelected(DocumentViews& views, int operation, int wipeMode)
{
    Operation run(views, operation, operation == 90 ? WIPE_PLAIN : operation == 20 || operation == 100 ? wipeMode : KEEP_PLAIN);
    return run.Run();
}

}  // namespace kdl
