#include "shellext/helper/ShellCommand.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QTemporaryDir>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "clientkit/core/Archives.h"
#include "clientkit/core/BusFailureText.h"
#include "clientkit/core/ClientTempFiles.h"
#include "clientkit/core/FileNames.h"
#include "clientkit/core/PendingOutput.h"
#include "clientkit/core/PrivateCopies.h"
#include "clientkit/core/QVWrapperClient.h"
#include "clientkit/core/ReportLoader.h"
#include "platform/AtomicOutput.h"
#include "platform/MessageBox.h"
#include "platform/OutsideFile.h"
#include "service/BusFailure.h"
#include "service/BusLoss.h"
#include "service/ReplyWait.h"
#include "shellext/helper/ElvarisViewer.h"
#include "shellext/helper/FolderWipe.h"
#include "shellext/helper/PackedArchive.h"
#include "shellext/helper/RunEnding.h"
#include "shellext/helper/ShellStrings.h"
#include "shellext/menu/ShellMenu.h"
#include "wrapperproxy.h"

namespace shellext {

namespace {

using Proxy = ComVantorelLumadexIQVWrapperComInterface;

constexpr int COUNTER_SIGNER_MAX = 49;
constexpr int PREVIEW_OPERATION = 10;
constexpr int ARCHIVE_CORRUPT_CODE = 10;
constexpr int ARCHIVE_UNPACK_CODE = 20;
constexpr int CANCELLED = -1;
constexpr int USER_CANCELLED = 9999;
constexpr int INPUT_NOT_OPENED = 20100;
// The service's answer to a wipe when no secure-erase engine is installed, and to a time stamp
// when no time-stamp engine is enabled: no server is there to ask.
constexpr int NO_WIPE_ENGINE = 1;
constexpr int NO_TIME_STAMP_ENGINE = 1;
// The person's own answers, as the viewer and the service report them: the preview refused, the
// key-file chooser or a PIN request cancelled, the address book closed. (11103 is not among them:
// the engine gives it for a wrong password too.)
constexpr int PREVIEW_REFUSED = 6003;
constexpr int KEY_FILE_CANCELLED = 11106;
constexpr int PIN_CANCELLED = 11117;
constexpr int ADDRESS_BOOK_CANCELLED = 20202;
// An envelope is opened one level at a time, as KDL opens it: what is inside a signed or encrypted
// file is written, an inner envelope included.
constexpr int ONE_LEVEL = 1;

bool IsFolder(const QString& path)
{
    struct stat st;
    return lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}


// The folder a path chosen as a folder names, without trailing slashes; one spelled with a last
// step of "." or ".." is the folder that step leads to, under its own name.
QString FolderAsNamed(QString path)
{
    while (path.size() > 1 && path.endsWith(u'/')) path.chop(1);
    const QString last = path.mid(path.lastIndexOf(u'/') + 1);
    if (last != u"." && last != u"..") return path;
    char* real = realpath(QFile::encodeName(path).constData(), nullptr);
    if (!real) return path;
    const QString named = QFile::decodeName(real);
    free(real);
    return named;
}

// The extension from the name's last dot, with the dot.
QString LastExtension(const QString& path)
{
    const QString ext = clientkit::GetExtension(path);
    return ext.isEmpty() ? QString() : u'.' + ext;
}

bool IsPersonsCancel(int code)
{
    return code == CANCELLED || code == USER_CANCELLED || code == PREVIEW_REFUSED || code == KEY_FILE_CANCELLED ||
           code == PIN_CANCELLED || code == ADDRESS_BOOK_CANCELLED;
}

// The window a cancel code came back from, named for a run that nobody could answer.
QString WindowOfCancel(int code)
{
    switch (code) {
    case PREVIEW_REFUSED: return QStringLiteral("l'anteprima del documento");
    case KEY_FILE_CANCELLED: return QStringLiteral("la scelta del file della chiave");
    case PIN_CANCELLED: return QStringLiteral("la richiesta del PIN");
    case ADDRESS_BOOK_CANCELLED: return QStringLiteral("la rubrica per la scelta dei destinatari");
    default: return QStringLiteral("la richiesta del servizio di firma");
    }
}

// Why a run without a display failed: what it had to show.
QString NothingToShowOn(const QString& what)
{
    return QStringLiteral("non c'è uno schermo su cui mostrare %1").arg(what);
}

// Every server of the run went with the bus: none is named.
const QString BUS_LOST = clientkit::BusFailureText(wrapperbus::BUS_DISCONNECTED, {});
// A stop signal cut the run short: as a description, and as a line of its own.
const QString STOPPED = QStringLiteral("il comando è stato fermato da un segnale di terminazione");
const QString STOPPED_NOTE = QStringLiteral("Il comando è stato fermato da un segnale di terminazione.");

// Why an output did not take its name: something stood there that it may not replace.
QString NameTaken(const QString& path)
{
    return QStringLiteral("al nome %1 c'è già qualcosa, che è stato lasciato com'era").arg(path);
}

bool IsSignature(int command)
{
    return command == SHELL_CMD_SIGN || command == SHELL_CMD_QUALIFIED_SIGN || command == SHELL_CMD_SIGN_AND_CIPHER ||
           command == SHELL_CMD_QUALIFIED_SIGN_AND_CIPHER;
}

class CommandRun {
public:
    CommandRun(int command, ShellPrompts& prompts, const QDBusConnection& bus)
        : command_(command), prompts_(prompts), bus_(bus), viewer_(bus), ending_(bus_)
    {
    }

    ShellOutcome Run(QStringList paths);
    // What the run ends as, from what Run answered: a failure whenever a stop signal came before
    // every path was done.
    ShellOutcome EndedAs(ShellOutcome outcome);

private:
    // Who a failed bus call was for: the service, or the viewer showing a preview or a report.
    enum class Peer { SERVICE, PREVIEW, VIEWER };
    // How one path of the run ended.
    struct PathResult {
        enum Kind { DONE, FAILED, CANCELLED, NOT_REACHED } kind = NOT_REACHED;
        int code = 0;
        // What went wrong in the helper's own words, where the service has no text for the code.
        QString description;
    };

    struct PathState {
        QList<int> counterSigners;
        int timeStamp = -1;
        int reSignOrAdd = 0;
        int detached = 0;
        QString option;
        // What the preview showed: the private copy that gets signed, and the digest it had.
        clientkit::OwnedPrivateFile reviewed;
        QByteArray digest;
    };

    int Box(int id, unsigned flags = platform::MB_OK) { return Show(ShellString(id), flags); }
    // Every box of the run but its last message. Once the session's bus is lost nobody is asked
    // or told anything more (the session is ending, and the servers' windows went with it): the
    // box answers as cancelled.
    int Show(const QString& text, unsigned flags);
    // The run's last message: on the error output once the bus is lost. done: it tells that
    // every path was done, which a stop does not change.
    void Tell(const QString& text, unsigned flags, bool done = false);
    // The connection to the session bus is gone: lost before the run could use it (the bus had
    // ended when the helper started, or ended during its start), lost during the run, or left at
    // a stop signal.
    bool BusLost() const { return ending_.Stopped() || !bus_.isConnected(); }
    // The bus was lost, or a stop came, before any path was reached: told as the run's failure.
    ShellOutcome LostBeforeAnyPath();
    // A question for the person; what: the question as the failure names it when nobody is there
    // to answer (the answer is then IDCANCEL and the path fails).
    int Ask(const QString& text, unsigned flags, const QString& what);
    // A question of the whole run that nobody is there to answer: told as the run's failure.
    ShellOutcome Unasked(const QString& what);
    // "Operazione ... fallita!" with the description and the code.
    QString FailureText(const QString& description, int code) const;
    // The reviewed file is not what the preview showed any more: told, and the path fails.
    void NotAsReviewed(const QString& path, clientkit::ReviewedFile what);
    // A bus call to peer failed with status: the last status, and who did not answer.
    int PeerFailed(Peer peer, int status);
    // What the path now ends as: the service's code, a call that failed, or a report that tells
    // of a document whose signature or content is wrong, whatever the code.
    PathResult Outcome() const;
    QString Label() const { return QString::fromLatin1(ShellMenuLabel(command_)); }

    bool Connect();
    // The service's calls; each sets the last code and status.
    void CreateFile(const QString& in, const QString& out, int op, const QString& option, int ts, int addsign);
    void OpenFile(const QString& in, const QString& out, int onelevel, int format);
    // The report and code of a file call, or the bus failure as the last status.
    void TakeReply(QDBusPendingReply<QString, int> reply);
    // The service's code; kind, and detached when given, as it answered.
    int FileType(const QString& path, int& kind, int& status, int* detached = nullptr);
    // The service's code in code; returns 0, or the bus failure (code then untouched).
    int WipeFile(const QString& path, int& code);
    // Whether files can be wiped at all, asked by wiping an empty private file of the helper's own:
    // as WipeFile.
    int CanWipe(int& code);
    // Asks before an existing output is replaced; false when the person keeps it. replaces: the
    // regular file the person agreed to replace, none when nothing stood there.
    bool MayWrite(const QString& output, std::optional<platform::FileIdentity>& replaces);
    // An output under a free name beside output, once the person may have it there; false, with
    // the path's code set, when it is not wanted or no name could be made.
    bool Reserve(const QString& output, std::optional<clientkit::PendingOutput>& pending);
    // Gives what the service wrote its name, on the service's answer 0; false, with the path's
    // failure set, when something it may not replace took the name meanwhile.
    bool Place(clientkit::PendingOutput& output);
    // What the service reads for path: the packed archive's private name, or path itself.
    QString Input(const QString& path) const
    {
        return packed_ && path == packed_->Target() ? packed_->Readable() : path;
    }
    // A placed token stands for the packed archive, which takes its name beside it now; false,
    // with the token taken away and the path's failure set, when the archive cannot have it.
    bool KeepStamped(clientkit::PendingOutput& token);
    // Asks for the clear document a time stamp stamps when it is not beside the token; empty when
    // the person gave up.
    QString ClearDocument(const QString& token);
    int PreviewBeforeSign(const QString& path, PathState& state);
    // False when the command must stop (a refused or failed preview).
    bool RunPath(const QString& path, bool packed);
    // False when the path ended early, without its report.
    bool Sign(const QString& path, PathState& state, bool packed);
    // False when the path ended early, without its report.
    bool DecryptVerify(const QString& path);
    // A detached signature or a token checked against document, which is read, never written.
    void CheckAgainst(const QString& path, const QString& document);
    // The one message at the end, from every path's result; names: what the person chose;
    // keptLine: the lines that name the packed archive left beside what refers to it, or empty.
    ShellOutcome FinalMessage(const QStringList& names, const std::vector<PathResult>& results,
                              const QString& keptLine);

    int command_;
    ShellPrompts& prompts_;
    QDBusConnection bus_;
    ElvarisViewer viewer_;
    std::unique_ptr<Proxy> service_;
    QString report_;
    // The current path's last result code and last call status, and who failed a bus call.
    int lastCode_ = 0;
    int lastStatus_ = 0;
    Peer failedPeer_ = Peer::SERVICE;
    // Why the current path failed, in the helper's own words: a refusal of its own, or a failure
    // the service has no text for; empty otherwise.
    QString refusal_;
    // What the current path had to show when nobody could see it; empty when nothing.
    QString unshown_;
    // A time-stamp token was written: it stamps the path, which must stay beside it.
    bool stamped_ = false;
    // The run's packed archive, which the service reads by its private name; none when nothing
    // was packed.
    PackedArchive* packed_ = nullptr;
    // The current path's output took its name: the path is done, whatever is lost after it.
    bool placed_ = false;
    // A lost bus or a stop signal ends the run at once: the calls waiting for the service or the
    // viewer end with the bus's error, and a window of the helper's own closes as cancelled.
    RunEnding ending_;
    // A last message on the error output said that the run was stopped.
    bool stopTold_ = false;
};

bool CommandRun::Connect()
{
    service_ = std::make_unique<Proxy>(QLatin1String(clientkit::WRAPPER_SERVICE_NAME),
                                       QLatin1String(clientkit::WRAPPER_OBJECT_PATH), bus_);
    // Calls may show the library's dialogs and wait for a token.
    service_->setTimeout(INT_MAX);
    QDBusPendingReply<> attach = service_->Attach();
    return wrapperbus::WaitForReply(attach) == 0;
}

void CommandRun::CreateFile(const QString& in, const QString& out, int op, const QString& option, int ts, int addsign)
{
    report_.clear();
    TakeReply(service_->P7CreateFile(in, out, op, option, ts, addsign, 0, 1));
}

void CommandRun::TakeReply(QDBusPendingReply<QString, int> reply)
{
    if (const int failure = wrapperbus::WaitForReply(reply)) {
        PeerFailed(Peer::SERVICE, failure);
        return;
    }
    lastStatus_ = 0;
    report_ = reply.argumentAt<0>();
    lastCode_ = reply.argumentAt<1>();
}

void CommandRun::OpenFile(const QString& in, const QString& out, int onelevel, int format)
{
    report_.clear();
    TakeReply(service_->P7OpenFile(in, out, onelevel, format));
}

int CommandRun::FileType(const QString& path, int& kind, int& status, int* detached)
{
    QDBusPendingReply<int, int, int, int> reply = service_->GetFileTypeP7(path);
    const int failure = wrapperbus::WaitForReply(reply);
    status = failure ? PeerFailed(Peer::SERVICE, failure) : 0;
    if (status) return status;
    kind = reply.argumentAt<1>();
    if (detached) *detached = reply.argumentAt<2>();
    return reply.argumentAt<3>();
}

int CommandRun::WipeFile(const QString& path, int& code)
{
    QDBusPendingReply<int> reply = service_->WipeFile(path);
    if (const int failure = wrapperbus::WaitForReply(reply)) return PeerFailed(Peer::SERVICE, failure);
    code = reply.argumentAt<0>();
    return 0;
}

int CommandRun::CanWipe(int& code)
{
    QString probe;
    if (!clientkit::WritePrivateFile(QByteArray(), QStringLiteral(".tmp"), probe)) {
        code = clientkit::OUTPUT_NOT_OPENED;
        return 0;
    }
    const clientkit::OwnedPrivateFile owned(probe);
    return WipeFile(probe, code);
}

int CommandRun::Ask(const QString& text, unsigned flags, const QString& what)
{
    if (prompts_.PersonCanAnswer()) return Show(text, flags);
    unshown_ = what;
    return platform::IDCANCEL;
}

int CommandRun::Show(const QString& text, unsigned flags)
{
    return BusLost() ? platform::HeadlessAnswer(flags) : prompts_.Box(text, flags);
}

void CommandRun::Tell(const QString& text, unsigned flags, bool done)
{
    if (!BusLost()) {
        prompts_.Box(text, flags);
        // A stop closed the box before anyone could read it: it goes where a stopped run's does.
        if (!ending_.Stopped()) return;
    }
    QString said = text;
    if (ending_.Stopped() && !done) {
        if (!said.contains(STOPPED)) said += QStringLiteral("\n\n") + STOPPED_NOTE;
        stopTold_ = true;
    }
    std::fprintf(stderr, "%s: %s\n", ShellMenuCaption(), said.toUtf8().constData());
}

ShellOutcome CommandRun::LostBeforeAnyPath()
{
    if (ending_.Stopped()) Tell(FailureText(STOPPED, CANCELLED), platform::MB_OK | platform::MB_ICONERROR);
    else Tell(FailureText(BUS_LOST, wrapperbus::BUS_DISCONNECTED), platform::MB_OK | platform::MB_ICONERROR);
    return ShellOutcome::FAILED;
}

QString CommandRun::FailureText(const QString& description, int code) const
{
    return QStringLiteral("Operazione %1 fallita!\n\nDescrizione: %2;\n\nCodice: %3;")
        .arg(Label(), description)
        .arg(code);
}

ShellOutcome CommandRun::Unasked(const QString& what)
{
    Tell(FailureText(NothingToShowOn(what), CANCELLED), platform::MB_OK | platform::MB_ICONERROR);
    return ShellOutcome::FAILED;
}

bool CommandRun::MayWrite(const QString& output, std::optional<platform::FileIdentity>& replaces)
{
    replaces.reset();
    if (!clientkit::PathExists(output)) return true;
    const std::optional<platform::FileIdentity> asked = platform::RegularFileAt(QFile::encodeName(output).toStdString());
    if (Ask(ShellString(STR_OVERWRITE_OUTPUT, output), platform::MB_YESNO | platform::MB_ICONQUESTION,
            QStringLiteral("la domanda se sostituire %1").arg(output)) != platform::IDYES)
        return false;
    replaces = asked;
    return true;
}

bool CommandRun::Reserve(const QString& output, std::optional<clientkit::PendingOutput>& pending)
{
    std::optional<platform::FileIdentity> replaces;
    if (!MayWrite(output, replaces)) {
        lastCode_ = CANCELLED;
        return false;
    }
    if (pending.emplace(output, replaces).Path().isEmpty()) {
        lastCode_ = clientkit::OUTPUT_NOT_OPENED;
        return false;
    }
    return true;
}

bool CommandRun::Place(clientkit::PendingOutput& output)
{
    const platform::Placed placed = output.Commit();
    if (placed == platform::Placed::PLACED) {
        placed_ = true;
        return true;
    }
    lastCode_ = clientkit::OUTPUT_NOT_OPENED;
    if (placed == platform::Placed::TAKEN) refusal_ = NameTaken(output.Target());
    return false;
}

bool CommandRun::KeepStamped(clientkit::PendingOutput& token)
{
    const platform::Placed kept = packed_->Keep();
    if (kept == platform::Placed::PLACED) return true;
    if (token.Made()) platform::RemoveIfSame(QFile::encodeName(token.Target()).toStdString(), *token.Made());
    placed_ = false;
    lastCode_ = clientkit::OUTPUT_NOT_OPENED;
    if (kept == platform::Placed::TAKEN) refusal_ = NameTaken(packed_->Target());
    return false;
}

QString CommandRun::ClearDocument(const QString& token)
{
    const QString clear = token.left(token.size() - 4);
    if (platform::CanOpenOutsideFile(clear)) return clear;
    if (Ask(ShellString(STR_CLEAR_DOCUMENT), platform::MB_YESNO | platform::MB_ICONQUESTION,
            QStringLiteral("la richiesta del documento originale della marca temporale")) != platform::IDYES)
        return {};
    return BusLost() ? QString() : prompts_.ChooseFile();
}

// The preview shows a private copy of the file, the one that gets signed: what the person saw is
// what is signed, whatever happens to the file meanwhile. The working copy of the content lives
// in a private folder of its own, removed afterwards: the person's folder is never written.
int CommandRun::PreviewBeforeSign(const QString& path, PathState& state)
{
    QString copy;
    if (!clientkit::CopyToPrivateFile(path, LastExtension(path), clientkit::MAX_REVIEWED_FILE_BYTES, copy,
                                      &state.digest))
        return INPUT_NOT_OPENED;
    state.reviewed = clientkit::OwnedPrivateFile(copy);

    int kind = 0, status = 0;
    int code = FileType(copy, kind, status);
    if (status) return status;
    if (code != 0 && code != clientkit::NOT_PKCS7) return code;

    QTemporaryDir work(clientkit::WorkingCopyFolder() + QStringLiteral("/lumadex-shell-XXXXXX"));
    if (!work.isValid()) return CANCELLED;
    QFile::setPermissions(work.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QString working;
    bool archive = false;
    if (kind == 3) {
        working = ClearDocument(path);
        if (working.isEmpty()) return CANCELLED;
    } else if (kind == 1 || kind == 2 || kind == 5 || kind == 7) {
        // The leftmost of the trailing run of four-character extensions names a packed archive.
        const QString name = path.mid(path.lastIndexOf(u'/') + 1);
        qsizetype end = name.size();
        QString leftmost;
        qsizetype leftEnd = -1;
        while (end >= 4 && name.at(end - 4) == u'.') {
            leftmost = name.mid(end - 4, 4);
            leftEnd = end;
            end -= 4;
        }
        if (leftmost == QLatin1String(".vkr") || leftmost == QLatin1String(".vks")) {
            working = work.path() + u'/' + name.left(leftEnd);
            archive = true;
        } else {
            working = work.path() + u'/' + name + QStringLiteral(".tmp");
        }
    }

    QString xml;
    QStringList origDoc;
    int innerKind = 0;
    if (kind == 1 || kind == 2 || kind == 3 || kind == 5 || kind == 7) {
        OpenFile(copy, working, 0, 0);
        if (lastStatus_) return lastStatus_;
        if (!clientkit::IsContentUsable(lastCode_) && lastCode_ != clientkit::NOT_PKCS7) return lastCode_;
        xml = report_;
        if (kind <= 3) {
            code = FileType(working, innerKind, status);
            if (status) return status;
            if (code != 0 && code != clientkit::NOT_PKCS7) return code;
        }
        if (archive) {
            QStringList files;
            if (clientkit::ExtractArchive(working, files) != 0) {
                Box(STR_DATA_ERROR);
                return ARCHIVE_UNPACK_CODE;
            }
            origDoc = files;
        } else if (kind <= 3) {
            origDoc << working;
        }
        if (kind == 5 || kind == 7) origDoc = QStringList{copy};
    }
    const int typeOrig = (kind == 5 || kind == 7 || kind < 1 || kind > 3) ? 0 : innerKind;

    PreviewAnswer answer;
    answer.timeStamp = state.timeStamp;
    const int result = viewer_.PreviewDocument(copy, kind, PREVIEW_OPERATION, origDoc, typeOrig, xml, answer);
    if (result <= wrapperbus::BUS_SERVICE_UNKNOWN) return PeerFailed(Peer::PREVIEW, result);
    if (result != 0) return result;
    state.timeStamp = answer.timeStamp;
    state.detached = answer.detached;
    for (int index : answer.counterSigners) {
        if (index < 0 || state.counterSigners.size() >= COUNTER_SIGNER_MAX) break;
        state.counterSigners << index;
    }
    state.reSignOrAdd = answer.reSignOrAdd == 1 ? 0 : answer.reSignOrAdd == 2 ? 1 : answer.reSignOrAdd;
    return 0;
}

bool CommandRun::DecryptVerify(const QString& path)
{
    const QString ext = LastExtension(path).toLower();
    QString output;
    bool archive = false;
    if (ext == QLatin1String(".enc") || ext == QLatin1String(".p7m") || ext == QLatin1String(".tsr")) {
        output = path.left(path.size() - 4);
        // A name that is only the extension leaves no name for the output: never the folder.
        if (ext != QLatin1String(".tsr") && clientkit::OutputWithoutLastExtension(path).isEmpty()) {
            lastCode_ = clientkit::OUTPUT_NOT_OPENED;
            return false;
        }
        const QString inner = LastExtension(output).toLower();
        archive = !inner.isEmpty() && (QStringLiteral(".vkr").contains(inner) || QStringLiteral(".vks").contains(inner));
        if (ext == QLatin1String(".tsr")) {
            const QString document = ClearDocument(path);
            if (document.isEmpty()) {
                lastCode_ = CANCELLED;
                return false;
            }
            CheckAgainst(path, document);
            return true;
        }
    } else {
        output = path + QStringLiteral(".ver");
    }
    // A file already under the output's name is what a detached signature or a token covers: it is
    // checked against, never replaced, as the kit opens such an input.
    if (clientkit::PathExists(output)) {
        int kind = 0, detached = 0, status = 0;
        FileType(path, kind, status, &detached);
        if (status == 0 && clientkit::OpeningReadsOutput(kind, detached)) {
            CheckAgainst(path, output);
            return true;
        }
    }
    // The content takes the output's place only when the kit calls it usable: altered content
    // never lies under the document's name, and an existing file is never touched by a failure.
    // An archive is unpacked beside the envelope, never kept under its own name: nothing is asked.
    std::optional<clientkit::PendingOutput> content;
    if (archive ? content.emplace(output, std::nullopt).Path().isEmpty() : !Reserve(output, content)) {
        if (archive) lastCode_ = clientkit::OUTPUT_NOT_OPENED;
        return false;
    }
    OpenFile(path, content->Path(), ONE_LEVEL, 1);
    if (lastStatus_ != 0 || !clientkit::IsContentUsable(lastCode_)) return true;
    // The report tells how far the signers could be checked: the person reads that in the report,
    // not as a failed command.
    lastCode_ = 0;
    if (!archive) {
        Place(*content);
        return true;
    }
    bool exists = false;
    if (clientkit::ArchiveEntriesExist(content->Path(), exists) != 0) {
        Box(STR_ARCHIVE_CORRUPT);
        lastCode_ = ARCHIVE_CORRUPT_CODE;
        return false;
    }
    const QString overwriteArchiveFiles = QStringLiteral("la domanda se sostituire i file già presenti dell'archivio");
    if (exists && Ask(ShellString(STR_OVERWRITE_ARCHIVE_FILES), platform::MB_YESNO | platform::MB_ICONQUESTION,
                      overwriteArchiveFiles) != platform::IDYES) {
        lastCode_ = CANCELLED;
        return false;
    }
    QStringList files;
    if (clientkit::ExtractArchive(content->Path(), files, clientkit::ConfiguredArchiveLimits(),
                                  exists ? clientkit::ExistingFiles::REPLACE : clientkit::ExistingFiles::KEEP) != 0) {
        Box(STR_DATA_ERROR);
        lastCode_ = ARCHIVE_UNPACK_CODE;
        return false;
    }
    return true;
}

void CommandRun::CheckAgainst(const QString& path, const QString& document)
{
    OpenFile(path, document, ONE_LEVEL, 1);
    if (lastStatus_ == 0 && clientkit::IsContentUsable(lastCode_)) lastCode_ = 0;
}

void CommandRun::NotAsReviewed(const QString& path, clientkit::ReviewedFile what)
{
    // Only the private copy can have changed when the file itself is as it was: it is no longer
    // what the person saw either.
    if (what == clientkit::ReviewedFile::AS_REVIEWED) what = clientkit::ReviewedFile::CHANGED;
    const QString happened = clientkit::ReviewedFileText(what);
    Show(QStringLiteral("Il documento %1 dopo la revisione e non è stato firmato:\n\n%2").arg(happened, path),
         platform::MB_OK | platform::MB_ICONWARNING);
    refusal_ = QStringLiteral("il documento %1 dopo la revisione e non è stato firmato").arg(happened);
    lastCode_ = CANCELLED;
}

int CommandRun::PeerFailed(Peer peer, int status)
{
    failedPeer_ = peer;
    lastStatus_ = status;
    return status;
}

// The signature is made from the reviewed copy, and only while the person's file is still what
// the preview showed. Every output is written whole before it replaces anything: a signature in
// place goes to a free name beside the file, the signature that is then encrypted to a private
// file, and neither touches the person's files when a step fails or is cancelled.
bool CommandRun::Sign(const QString& path, PathState& state, bool packed)
{
    const int op = (command_ == SHELL_CMD_QUALIFIED_SIGN || command_ == SHELL_CMD_QUALIFIED_SIGN_AND_CIPHER) ? 3 : 0;
    const int ts = state.timeStamp == 1 ? 1 : 0;
    const bool cipher = command_ == SHELL_CMD_SIGN_AND_CIPHER || command_ == SHELL_CMD_QUALIFIED_SIGN_AND_CIPHER;
    const bool inPlace = state.reSignOrAdd != 0 || !state.counterSigners.isEmpty();
    const QString output = (inPlace ? path : path + QStringLiteral(".p7m")) + (cipher ? QStringLiteral(".enc") : QString());
    QString input = Input(path);
    if (!packed) {
        if (!clientkit::StillAsReviewed(state.reviewed.Path(), path, state.digest)) {
            NotAsReviewed(path, clientkit::ReviewedFileNow(path, state.digest));
            return false;
        }
        input = state.reviewed.Path();
    }
    // The output takes its name only once whole: the signed file in place of the reviewed file
    // itself, any other only where nothing stands or over what the person agreed to replace.
    const bool replacesReviewed = inPlace && !cipher;
    std::optional<clientkit::PendingOutput> placed;
    if (!replacesReviewed && !Reserve(output, placed)) return false;
    if (replacesReviewed) placed.emplace(path, platform::RegularFileAt(QFile::encodeName(path).toStdString()));
    clientkit::OwnedPrivateFile intermediate;
    QString signedFile = placed->Path();
    if (cipher && !signedFile.isEmpty()) {
        if (!clientkit::MakeClientTempName(QStringLiteral(".p7m"), signedFile)) signedFile.clear();
        intermediate = clientkit::OwnedPrivateFile(signedFile);
    }
    if (signedFile.isEmpty()) {
        lastCode_ = clientkit::OUTPUT_NOT_OPENED;
        return false;
    }

    QList<int> passes{state.reSignOrAdd};
    if (!state.counterSigners.isEmpty()) {
        passes.clear();
        for (int index : state.counterSigners) passes << index + 10;
    }
    // The service never writes over what it reads: each counter-signature reads the file the one
    // before it wrote and writes a new private file, and only the last pass writes the signed
    // file. A file that lacks one of the chosen counter-signatures is not the one asked for: the
    // first failure ends the list.
    clientkit::OwnedPrivateFile read;
    for (qsizetype pass = 0; pass < passes.size(); ++pass) {
        QString target = signedFile;
        clientkit::OwnedPrivateFile step;
        if (pass + 1 < passes.size()) {
            if (!clientkit::MakeClientTempName(QStringLiteral(".p7m"), target)) {
                lastCode_ = clientkit::OUTPUT_NOT_OPENED;
                return false;
            }
            step = clientkit::OwnedPrivateFile(target);
        }
        CreateFile(input, target, op, state.option, ts, passes[pass]);
        if (lastStatus_ != 0 || lastCode_ != 0) return true;
        input = target;
        read = std::move(step);  // the file this pass read is no longer needed
    }

    if (replacesReviewed) {
        // The file is replaced only while it is still the one the person reviewed.
        if (const auto now = clientkit::ReviewedFileNow(path, state.digest); now != clientkit::ReviewedFile::AS_REVIEWED) {
            NotAsReviewed(path, now);
            return false;
        }
    }
    if (cipher) {
        CreateFile(signedFile, placed->Path(), 1, QString(), ts, 0);
        if (lastStatus_ != 0 || lastCode_ != 0) return true;
    }
    Place(*placed);
    return true;
}

bool CommandRun::RunPath(const QString& path, bool packed)
{
    lastCode_ = 0;
    lastStatus_ = 0;
    report_.clear();
    refusal_.clear();
    unshown_.clear();
    placed_ = false;
    PathState state;
    if (!packed && IsSignature(command_)) {
        const int result = PreviewBeforeSign(path, state);
        if (result != 0) {
            lastCode_ = result;
            return false;
        }
        if (!state.counterSigners.isEmpty() && command_ != SHELL_CMD_SIGN && command_ != SHELL_CMD_QUALIFIED_SIGN) {
            Box(STR_COUNTERSIGN_ONLY_SIGN);
            lastCode_ = CANCELLED;
            return true;
        }
        if (state.detached == 2) state.option = QStringLiteral("DETACH");
    }
    const int ts = state.timeStamp == 1 ? 1 : 0;

    switch (command_) {
    case SHELL_CMD_DECRYPT_VERIFY:
        if (!DecryptVerify(path)) return true;
        break;
    case SHELL_CMD_SIGN:
    case SHELL_CMD_QUALIFIED_SIGN:
    case SHELL_CMD_SIGN_AND_CIPHER:
    case SHELL_CMD_QUALIFIED_SIGN_AND_CIPHER:
        if (!Sign(path, state, packed)) return true;
        break;
    case SHELL_CMD_PROTECT:
    case SHELL_CMD_CIPHER: {
        std::optional<clientkit::PendingOutput> output;
        if (!Reserve(path + QStringLiteral(".enc"), output)) return true;
        CreateFile(Input(path), output->Path(), 1, command_ == SHELL_CMD_PROTECT ? QStringLiteral("ONLYME") : QString(), ts, 0);
        if (lastStatus_ == 0 && lastCode_ == 0) Place(*output);
        break;
    }
    case SHELL_CMD_TIMESTAMP: {
        std::optional<clientkit::PendingOutput> output;
        if (!Reserve(path + QStringLiteral(".tsr"), output)) return true;
        CreateFile(Input(path), output->Path(), 2, QString(), ts, 0);
        stamped_ = lastStatus_ == 0 && lastCode_ == 0 && Place(*output) && (!packed_ || KeepStamped(*output));
        // The service has no text of its own for it.
        if (lastStatus_ == 0 && lastCode_ == NO_TIME_STAMP_ENGINE)
            refusal_ = QStringLiteral("non è configurato alcun server di marca temporale: la marca non è stata chiesta");
        break;
    }
    case SHELL_CMD_SURE_DELETE:
        report_.clear();
        if (IsFolder(path)) {
            lastStatus_ = WipeFolder(
                path, [this](const QString& file, int& code) { return WipeFile(file, code); },
                [this](int& code) { return CanWipe(code); }, lastCode_);
        } else {
            lastStatus_ = WipeFile(path, lastCode_);
        }
        // Without a secure-erase engine nothing can be wiped: said once, and the run stops there.
        if (lastStatus_ == 0 && lastCode_ == NO_WIPE_ENGINE) {
            Box(STR_FUNCTION_DISABLED);
            return false;
        }
        break;
    }

    // A call that got no answer (the service died or left the bus) had no details to give: the
    // last message names what happened.
    if (!report_.isEmpty()) {
        if (const int shown = viewer_.ViewOperationResult(report_)) PeerFailed(Peer::VIEWER, shown);
    } else if (lastStatus_ == 0 && command_ != SHELL_CMD_SURE_DELETE && !IsPersonsCancel(lastCode_)) {
        Box(STR_NO_DETAILS);
    }
    return true;
}

CommandRun::PathResult CommandRun::Outcome() const
{
    auto peerFailure = [this](int status) {
        if (failedPeer_ == Peer::SERVICE) return QStringLiteral("il servizio di firma non ha risposto");
        if (failedPeer_ == Peer::PREVIEW) return QStringLiteral("il visualizzatore dell'anteprima non ha risposto");
        return status < 0 ? QStringLiteral("il visualizzatore dei risultati non ha risposto")
                          : QStringLiteral("il visualizzatore dei risultati non ha potuto mostrare il resoconto");
    };
    // Whatever the path's calls answered before, the run ends with its bus, or at a stop; an
    // output that took its name before is there, and the path is told as done.
    if (BusLost()) {
        if (placed_) return {PathResult::DONE, 0, {}};
        if (ending_.Stopped()) return {PathResult::FAILED, CANCELLED, STOPPED};
        return {PathResult::FAILED, wrapperbus::BUS_DISCONNECTED, BUS_LOST};
    }
    if (!refusal_.isEmpty()) return {PathResult::FAILED, lastCode_, refusal_};
    if (!unshown_.isEmpty()) return {PathResult::FAILED, lastCode_, NothingToShowOn(unshown_)};
    if (IsPersonsCancel(lastCode_)) {
        // Nobody was there to cancel: the window that came back cancelled could not be shown.
        if (!prompts_.PersonCanAnswer())
            return {PathResult::FAILED, lastCode_, NothingToShowOn(WindowOfCancel(lastCode_))};
        return {PathResult::CANCELLED, lastCode_, {}};
    }
    // A call that never reached an answer (the peer died or left the bus) has no text of the
    // service's: asking it would only start another one.
    if (lastCode_ <= wrapperbus::BUS_SERVICE_UNKNOWN) return {PathResult::FAILED, lastCode_, peerFailure(lastCode_)};
    if (lastCode_ != 0) return {PathResult::FAILED, lastCode_, refusal_};
    if (lastStatus_ != 0) return {PathResult::FAILED, lastStatus_, peerFailure(lastStatus_)};
    // Content a sound signer vouches for is written, but a forged or altered signature beside it
    // is still a failure of the document.
    if (const std::optional<long> failed = clientkit::DocumentFailure(report_))
        return {PathResult::FAILED, int(*failed), {}};
    return {PathResult::DONE, 0, {}};
}

ShellOutcome CommandRun::FinalMessage(const QStringList& names, const std::vector<PathResult>& results,
                                      const QString& keptLine)
{
    auto firstOf = [&results](PathResult::Kind kind) {
        return std::find_if(results.begin(), results.end(), [kind](const PathResult& r) { return r.kind == kind; });
    };
    auto countOf = [&results](PathResult::Kind kind) {
        return qsizetype(
            std::count_if(results.begin(), results.end(), [kind](const PathResult& r) { return r.kind == kind; }));
    };
    const qsizetype done = countOf(PathResult::DONE);
    // A stop leaves the paths after it untried: neither failed nor cancelled by the person.
    const qsizetype notReached = countOf(PathResult::NOT_REACHED);
    const QString notReachedLine =
        notReached > 0 ? QStringLiteral("\n\nFile non raggiunti: %1 su %2").arg(notReached).arg(results.size())
                       : QString();
    // A run that ended with its bus, or at a stop, before every path was done failed, though no
    // path did; one whose every output took its name is done, however it ends.
    if (BusLost() && done != qsizetype(results.size()) && firstOf(PathResult::FAILED) == results.end()) {
        Tell((ending_.Stopped() ? FailureText(STOPPED, CANCELLED) : FailureText(BUS_LOST, wrapperbus::BUS_DISCONNECTED)) +
                 QStringLiteral("\n\nFile eseguiti: %1 su %2").arg(done).arg(results.size()) + notReachedLine + keptLine,
             platform::MB_OK | platform::MB_ICONERROR);
        return ShellOutcome::FAILED;
    }
    if (done == qsizetype(results.size())) {
        Tell(ShellString(STR_COMPLETED, Label()) + keptLine, platform::MB_OK, true);
        return ShellOutcome::SUCCEEDED;
    }
    auto first = firstOf(PathResult::FAILED);
    // A stop ends the run whatever failed before it: the path it cut short is the one named.
    const auto stopped = std::find_if(results.begin(), results.end(),
                                      [](const PathResult& r) { return r.description == STOPPED; });
    if (stopped != results.end()) first = stopped;
    // Nothing failed: the person's own answers kept the other paths from being done (a refused
    // preview leaves the paths after it unreached).
    if (first == results.end()) {
        QString text = ShellString(STR_CANCELED);
        if (done > 0)
            text += QStringLiteral("\n\nFile: %1\n\nFile eseguiti: %2 su %3")
                        .arg(names.value(firstOf(PathResult::CANCELLED) - results.begin()))
                        .arg(done)
                        .arg(results.size()) +
                    notReachedLine;
        Tell(text, platform::MB_OK);
        return ShellOutcome::CANCELLED;
    }
    const PathResult& result = *first;
    QString description = result.description;
    QString text;
    if (description.isEmpty()) {
        QDBusPendingReply<QString> reply = service_->Error2String(result.code);
        if (wrapperbus::WaitForReply(reply) != 0) text = QStringLiteral("Errore %1; errore non definito").arg(result.code);
        else description = reply.argumentAt<0>();
    }
    if (text.isEmpty()) text = FailureText(description, result.code);
    text += QStringLiteral("\n\nFile: %1").arg(names.value(first - results.begin()));
    // What the person chose not to have done is no failure: counted apart, and the first named.
    const qsizetype cancelled = countOf(PathResult::CANCELLED);
    if (results.size() > 1)
        text += QStringLiteral("\n\nFile non riusciti: %1 su %2")
                    .arg(qsizetype(results.size()) - done - cancelled - notReached)
                    .arg(results.size()) +
                notReachedLine;
    if (cancelled > 0)
        text += QStringLiteral("\n\nFile annullati: %1 su %2\n\n%3: %4")
                    .arg(cancelled)
                    .arg(results.size())
                    .arg(cancelled == 1 ? QStringLiteral("File annullato") : QStringLiteral("Primo file annullato"))
                    .arg(names.value(firstOf(PathResult::CANCELLED) - results.begin()));
    Tell(text + keptLine, platform::MB_OK | platform::MB_ICONERROR);
    return ShellOutcome::FAILED;
}

ShellOutcome CommandRun::Run(QStringList paths)
{
    // A bus that had ended before the run began is told as a bus lost later is: nobody is asked
    // anything, and no server is blamed for it.
    if (BusLost()) return LostBeforeAnyPath();
    if (paths.isEmpty()) {
        Box(STR_DATA_ERROR);
        return ShellOutcome::FAILED;
    }
    if (command_ == SHELL_CMD_SURE_DELETE) {
        const QString what = QStringLiteral("la conferma della cancellazione sicura");
        if (Ask(ShellString(STR_CONFIRM_WIPE), platform::MB_YESNO | platform::MB_ICONQUESTION, what) != platform::IDYES) {
            if (BusLost()) return LostBeforeAnyPath();
            return unshown_.isEmpty() ? ShellOutcome::CANCELLED : Unasked(what);
        }
    }
    bool folder = false;
    for (const QString& path : paths) folder = folder || IsFolder(path);
    if (folder && paths.size() > 1) {
        Box(STR_FILES_AND_FOLDERS);
        return ShellOutcome::FAILED;
    }
    // Only envelopes can be opened; the menu offers it for nothing else, but the helper may be
    // started by hand.
    if (command_ == SHELL_CMD_DECRYPT_VERIFY) {
        std::vector<QByteArray> names;
        std::vector<const char*> pointers;
        for (const QString& path : paths) names.push_back(path.toUtf8());
        for (const QByteArray& name : names) pointers.push_back(name.constData());
        if (folder || ShellMenuFirstCommand(pointers.data(), int(pointers.size())) != SHELL_CMD_DECRYPT_VERIFY) {
            Box(STR_DATA_ERROR);
            return ShellOutcome::FAILED;
        }
    }
    bool group = false;
    if (paths.size() >= 2 && (command_ == SHELL_CMD_PROTECT || command_ == SHELL_CMD_CIPHER)) {
        const QString what = QStringLiteral("la domanda se raggruppare i documenti");
        const int answer =
            Ask(ShellString(STR_GROUP_QUESTION), platform::MB_YESNOCANCEL | platform::MB_ICONQUESTION, what);
        if (BusLost()) return LostBeforeAnyPath();
        if (answer != platform::IDYES && answer != platform::IDNO)
            return unshown_.isEmpty() ? ShellOutcome::CANCELLED : Unasked(what);
        group = answer == platform::IDYES;
    }
    if (!Connect()) {
        if (BusLost()) return LostBeforeAnyPath();
        Box(STR_SERVICE_MISSING);
        return ShellOutcome::FAILED;
    }

    // A packed archive is made without a name beside what was chosen and takes its name there
    // only with the token that stamps it, and only where nothing stands then, link or not; a name
    // already taken, a collision of two files of one name or a failed packing stops the command
    // before any call.
    QStringList names = paths;
    QString archive;
    QString source;
    if (folder && command_ != SHELL_CMD_SURE_DELETE) {
        source = FolderAsNamed(paths.first());
        archive = source + QStringLiteral(".vkr");
    } else if (group) {
        archive = clientkit::FolderOf(paths.first()) + QStringLiteral("/archive.vks");
    }
    const bool packed = !archive.isEmpty();
    std::optional<PackedArchive> packedArchive;
    if (packed) {
        // A name taken already is told before anything is packed, and one taken meanwhile before
        // any call.
        auto nameTaken = [&] {
            Tell(FailureText(NameTaken(archive), clientkit::OUTPUT_NOT_OPENED), platform::MB_OK | platform::MB_ICONERROR);
            return ShellOutcome::FAILED;
        };
        if (clientkit::PathExists(archive)) return nameTaken();
        packedArchive.emplace(archive);
        const QStringList files = paths;
        const int packing = packedArchive->Pack(
            [folder, &source, &files](int out, const std::function<bool()>& stopped) {
                return folder ? clientkit::WriteFolderArchive(source, out, stopped)
                              : clientkit::WriteArchive(files, out, stopped);
            },
            [this] { return ending_.Stopped(); });
        if (BusLost()) return LostBeforeAnyPath();
        if (packing != 0) {
            Box(STR_DATA_ERROR);
            return ShellOutcome::FAILED;
        }
        if (clientkit::PathExists(archive)) return nameTaken();
        packed_ = &*packedArchive;
        if (group) names = QStringList{archive};
        paths = QStringList{archive};
    }

    // A refused or failed preview, a wipe without its engine, or the loss of the bus stops the
    // run: the paths after it are not reached.
    std::vector<PathResult> results(size_t(paths.size()));
    bool goesOn = true;
    for (qsizetype i = 0; i < paths.size() && goesOn; ++i) {
        goesOn = RunPath(paths[i], packed) && !BusLost();
        results[size_t(i)] = Outcome();
    }
    // A time-stamp token holds only the archive's digest, and without the very bytes it stamps it
    // can never be checked (packing again gives other bytes): the archive stays beside it. Any
    // other packed archive goes with the run, never having been seen beside the person's files.
    QString keptLine;
    if (packed && stamped_)
        keptLine = QStringLiteral("\n\nArchivio marcato, da conservare accanto alla marca:\n%1").arg(archive);
    const ShellOutcome outcome = FinalMessage(names, results, keptLine);
    packed_ = nullptr;
    QDBusPendingReply<> release = service_->Release();
    wrapperbus::WaitForReply(release);
    return outcome;
}

ShellOutcome CommandRun::EndedAs(ShellOutcome outcome)
{
    // Every path done is a success whenever the stop came: a script must not do it again.
    if (!ending_.Stopped() || outcome == ShellOutcome::SUCCEEDED) return outcome;
    // Stopped where no last message told it (the person had read it, or the run ended on a box
    // of its own): it is said all the same.
    if (!stopTold_) std::fprintf(stderr, "%s: %s\n", ShellMenuCaption(), STOPPED_NOTE.toUtf8().constData());
    return ShellOutcome::FAILED;
}

}  // namespace

ShellOutcome RunShellCommand(int command, const QStringList& paths, const ShellConfig& config, ShellPrompts& prompts,
                             const QDBusConnection& bus)
{
    Q_UNUSED(config);
    if (!ShellMenuLabel(command)) return ShellOutcome::FAILED;
    CommandRun run(command, prompts, bus);
    return run.EndedAs(run.Run(paths));
}

}  // namespace shellext
