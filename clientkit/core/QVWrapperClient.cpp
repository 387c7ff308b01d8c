/*
 * Client side of the signing service on D-Bus. Every call goes through Proxy, which gives the live
 * interface after a successful Create or else one on a connection that never connects, and WaitFor
 * blocks on each reply. The shared alive_ flag tells a caller whether the object was destroyed
 * while it waited, after which no member may be touched. Codes become text through Error2String,
 * CheckResult and CheckOutput. Outputs beside a person's files are written under a free name by
 * PendingOutput and committed only on success; OpenSignedFile chooses the output, opens the
 * envelope, unwraps nested levels and unpacks archives, and WipeFile deletes an input only while
 * it is still the file first looked at.
 */
#include "clientkit/core/QVWrapperClient.h"

#include <QCryptographicHash>
#include <QDBusPendingReply>
#include <QFile>
#include <QLoggingCategory>

#include <cerrno>
#include <climits>
#include <optional>
#include <sys/stat.h>

#include "clientkit/core/Archives.h"
#include "clientkit/core/BusFailureText.h"
#include "clientkit/core/ClientResources.h"
#include "clientkit/core/ClientTempFiles.h"
#include "clientkit/core/ComConversions.h"
#include "clientkit/core/DocumentStruct.h"
#include "clientkit/core/FileNames.h"
#include "clientkit/core/PendingOutput.h"
#include "platform/AtomicFile.h"
#include "platform/FileDialogs.h"
#include "platform/OutsideFile.h"
#include "service/BusFailure.h"
#include "service/BusLimits.h"
#include "service/ReplyWait.h"
#include "wrapperproxy.h"

Q_LOGGING_CATEGORY(serviceClient, "lumadex.clientkit.service")

namespace clientkit {

namespace {

const QString GENERAL_ERROR = QStringLiteral("Si è verificato un'errore generale provocato dall'applicazione");
// The server the client's calls go to, as its failures on the bus name it.
const QString SERVICE = QStringLiteral("il servizio di firma");
const QString UNDEFINED_ERROR = QStringLiteral("Errore %1; errore non definito");
const QString WIPE_ERROR = QStringLiteral("Si è verificato un'errore durante la cancellazione del file");
const QString OTHER_FILE_KEPT = QStringLiteral(
    "Il file %1 non è stato eliminato: al suo nome c'è ora un altro file, che è stato lasciato com'era.");
const QString CANCELLED = QStringLiteral("Operazione annullata.");
const QString NAME_TAKEN = QStringLiteral("Al nome %1 c'è già qualcosa, che è stato lasciato com'era.");
const QString EXISTING_OUTPUT = QStringLiteral(
    "il documento originale\n\n%1\n\nrisulta già esistente.\n\nVuoi salvare il documento con un altro percorso?"
    "\n\n( SI  Salva il nuovo documento\n\nNO  Sovrascrivi il file)");

// Text from the service, cut at its first NUL.
QString Text(const QString& text)
{
    return BstrToCString(text);
}

// The file's size and digest, to tell whether opening it in place changed it.
QByteArray Fingerprint(const QString& path)
{
    // An unreadable file gives an empty fingerprint.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    // The size as decimal text comes before the raw 32-byte digest, so a 10-byte file gives "10"
    // followed by its hash, and files of different sizes never compare equal.
    return QByteArray::number(file.size()) + hash.result();
}

// A copy of input at output, written beside it and renamed into place.
bool CopyInto(const QString& input, const QString& output)
{
    return platform::CopyFileAtomically(QFile::encodeName(input).toStdString(), QFile::encodeName(output).toStdString());
}

}  // namespace

CQVWrapperClient::CQVWrapperClient(ClientPrompts* prompts, const QDBusConnection& connection)
    : connection_(connection), prompts_(prompts ? prompts : &noPrompts_), alive_(std::make_shared<bool>(true))
{
}

CQVWrapperClient::~CQVWrapperClient()
{
    // Close runs only after a successful Create. The flag is cleared afterwards, so a WaitFor
    // still running for this object when it is destroyed returns BUS_DISCONNECTED instead of
    // touching freed members.
    if (created_) Close();
    *alive_ = false;
}

ComVantorelLumadexIQVWrapperComInterface* CQVWrapperClient::Proxy(Wait wait)
{
    if (!service_) {
        // Before Create, after a failed one or after Close: a proxy on a connection that never
        // connects, whose every call fails at once with the not-connected code.
        if (!unconnected_)
            unconnected_ = std::make_unique<ComVantorelLumadexIQVWrapperComInterface>(
                QString::fromLatin1(WRAPPER_SERVICE_NAME), QString::fromLatin1(WRAPPER_OBJECT_PATH),
                QDBusConnection(QStringLiteral("lumadex-not-connected")));
        return unconnected_.get();
    }
    // The same proxy serves both kinds of call, so the timeout is set on every use: INT_MAX
    // milliseconds for long calls, and -1 for Qt's default D-Bus timeout.
    service_->setTimeout(wait == Wait::Long ? INT_MAX : -1);
    return service_.get();
}

int CQVWrapperClient::WaitFor(QDBusPendingCall& call, bool& alive)
{
    // The local copy keeps the flag alive even if this object is destroyed during the wait, so it
    // can still be read afterwards. On destruction calling_ is left untouched and BUS_DISCONNECTED
    // is returned.
    const std::shared_ptr<bool> token = alive_;
    ++calling_;
    const int failure = wrapperbus::WaitForReply(call);
    alive = *token;
    if (!alive) return wrapperbus::BUS_DISCONNECTED;
    --calling_;
    return failure;
}

int CQVWrapperClient::WaitFor(QDBusPendingCall& call, bool& alive, QString& err)
{
    const int failure = WaitFor(call, alive);
    // Text is asked only while the object lives, since Error2String may use the proxy.
    if (failure && alive) err = Error2String(failure);
    return failure;
}

bool CQVWrapperClient::IsAcceptedCode(int code) const
{
    // Usable content and three further codes count as accepted: CheckResult clears the text for
    // them and reports success.
    return IsContentUsable(code) || code == OUTPUT_NOT_OPENED || code == NOT_PKCS7 || code == NOT_SIGNED;
}

QString CQVWrapperClient::ResourceText(int id) const
{
    return LoadResString(id);
}

int CQVWrapperClient::Create()
{
    if (!service_)
        service_ = std::make_unique<ComVantorelLumadexIQVWrapperComInterface>(
            QString::fromLatin1(WRAPPER_SERVICE_NAME), QString::fromLatin1(WRAPPER_OBJECT_PATH), connection_);
    QDBusPendingCall call = Proxy(Wait::Long)->Attach();  // may start the service
    bool alive = true;
    const int result = WaitFor(call, alive);
    // When the object was destroyed meanwhile, no member is touched.
    if (!alive) return result;
    // After a failed Attach the interface is dropped, so later calls go to the unconnected proxy
    // and fail at once, and Close returns 0 without calling.
    if (result == 0) created_ = true;
    else service_.reset();
    return result;
}

int CQVWrapperClient::Close()
{
    if (!service_) return 0;
    bool alive = true;
    QDBusPendingCall logout = Proxy(Wait::Long)->Logout();
    WaitFor(logout, alive);
    if (!alive || !service_) return 0;  // destroyed or closed meanwhile
    loggedOn_ = false;
    QDBusPendingCall release = Proxy(Wait::Short)->Release();
    WaitFor(release, alive);
    if (alive) service_.reset();
    return 0;
}

int CQVWrapperClient::Logout()
{
    // Whatever the call gives, 0 is returned.
    QDBusPendingCall call = Proxy(Wait::Long)->Logout();
    bool alive = true;
    WaitFor(call, alive);
    return 0;
}

int CQVWrapperClient::Logon(QString& err)
{
    QDBusPendingReply<int> reply = Proxy(Wait::Long)->Logon(QString(), QString(), QString(), QString());
    bool alive = true;
    if (const int failure = WaitFor(reply, alive, err)) return failure;
    const int code = reply.argumentAt<0>();
    if (!CheckResult(code, err)) return code;
    loggedOn_ = true;
    return 0;
}

int CQVWrapperClient::IsLogged(bool& logged, QString& err)
{
    QDBusPendingReply<int> reply = Proxy(Wait::Short)->IsLogged();
    bool alive = true;
    if (const int failure = WaitFor(reply, alive, err)) return failure;
    logged = reply.argumentAt<0>() != 0;
    return CheckResult(0, err) ? 0 : -1;
}

int CQVWrapperClient::UserDN(QString& name, QString& err)
{
    QDBusPendingReply<QString> reply = Proxy(Wait::Short)->UserDN();
    bool alive = true;
    if (const int failure = WaitFor(reply, alive, err)) return failure;
    const QString dn = Text(reply.argumentAt<0>());
    // An empty name from the service leaves the caller's name as it was.
    if (!dn.isEmpty()) name = dn;
    return CheckResult(0, err) ? 0 : -1;
}

QString CQVWrapperClient::Error2String(int code)
{
    // Order matters: 0 has no text, a bus failure is described locally, and only then is the
    // service asked.
    if (code == 0) return {};
    // A failure on the bus has no text of the service's: the service may be gone, and asking it
    // would fail again, or start another one.
    if (wrapperbus::IsBusFailure(code)) return BusFailureSentence(code, SERVICE);
    if (service_) {
        QDBusPendingReply<QString> reply = Proxy(Wait::Short)->Error2String(code);
        bool alive = true;
        if (WaitFor(reply, alive) == 0) return Text(reply.argumentAt<0>());
        if (!alive) return {};
    }
    // Reached when nothing is connected, or when asking the service failed while the object lived;
    // code 42, say, gives "Errore 42; errore non definito".
    return UNDEFINED_ERROR.arg(code);
}

bool CQVWrapperClient::CheckResult(int code, QString& err)
{
    // The text is set before the check, so a code that is not accepted returns false with the
    // service's text in err, and an accepted one returns true with err empty.
    err = Error2String(code);
    if (!IsAcceptedCode(code)) return false;
    err.clear();
    return true;
}

int CQVWrapperClient::CheckOutput(int code, bool outputThere, QString& err)
{
    if (code == 0 && outputThere) {
        err.clear();
        return 0;
    }
    // A success with no output counts as OUTPUT_NOT_OPENED, so a service that reports 0 but
    // produced nothing still fails. Any non-zero code is passed through as it is, accepted or not.
    if (code == 0) code = OUTPUT_NOT_OPENED;
    err = Error2String(code);
    return code;
}

int CQVWrapperClient::GetFileTypeP7(const QString& path, int& encoding, int& kind, int& detached, QString& err)
{
    // Zeroed first, so a failing call leaves zeros rather than the caller's old values.
    encoding = kind = detached = 0;
    QDBusPendingReply<int, int, int, int> reply = Proxy(Wait::Long)->GetFileTypeP7(path);
    bool alive = true;
    if (const int failure = WaitFor(reply, alive, err)) return failure;
    encoding = reply.argumentAt<0>();
    kind = reply.argumentAt<1>();
    detached = reply.argumentAt<2>();
    const int code = reply.argumentAt<3>();
    return CheckResult(code, err) ? 0 : code;
}

void CQVWrapperClient::ReadSigner(QString& signer)
{
    // The signature is made: a name that cannot be read leaves it empty, never undoes the result.
    signer.clear();
    QString err;
    const int result = UserDN(signer, err);
    if (result != 0) qCWarning(serviceClient) << "signer's name not read after signing:" << result << err;
}

int CQVWrapperClient::P7CreateBuffer(int operation, const QByteArray& content, const QByteArray& options,
                                     bool addSign, int smime, bool timeStamp, QByteArray& envelope, int format,
                                     QString& signer, QString& xml, QString& err)
{
    // Checked before any call: content, options and format that would not fit the bus are refused
    // locally with BUS_TOO_LARGE.
    if (!wrapperbus::CreationFitsTheBus(content.size(), options.size(), format)) {
        err = Error2String(wrapperbus::BUS_TOO_LARGE);
        return wrapperbus::BUS_TOO_LARGE;
    }
    QDBusPendingReply<QByteArray, QString, int> reply = Proxy(Wait::Long)->P7CreateBuffer(
        content, operation, options.isEmpty() ? QByteArray() : options, timeStamp ? 1 : 0, addSign ? 1 : 0, smime,
        format);
    bool alive = true;
    if (const int failure = WaitFor(reply, alive, err)) return failure;
    const QString report = Text(reply.argumentAt<1>());
    if (!report.isEmpty()) xml = report;
    const QByteArray out = reply.argumentAt<0>();
    // The envelope must be non-empty. envelope and signer are written only on success, so a
    // failure leaves the caller's envelope as it was.
    const int result = CheckOutput(reply.argumentAt<2>(), !out.isEmpty(), err);
    if (result != 0) return result;
    ReadSigner(signer);
    envelope = out;
    return 0;
}

int CQVWrapperClient::CreateFile(int operation, const QString& input, const QString& output, const QString& options,
                                 int addSignMode, int smime, bool timeStamp, int format, QString* signer,
                                 QString& xml, QString& err)
{
    QDBusPendingReply<QString, int> reply = Proxy(Wait::Long)->P7CreateFile(
        input, output, operation, options, timeStamp ? 1 : 0, addSignMode, smime, format);
    bool alive = true;
    if (const int failure = WaitFor(reply, alive, err)) return failure;
    const QString report = Text(reply.argumentAt<0>());
    if (!report.isEmpty()) xml = report;
    // The output counts as there only when the file named output can be opened.
    const int result = CheckOutput(reply.argumentAt<1>(), platform::CanOpenOutsideFile(output), err);
    if (result == 0 && signer) ReadSigner(*signer);
    return result;
}

int CQVWrapperClient::P7CreateFile(int operation, const QString& input, const QString& output,
                                   const QString& options, bool addSign, int smime, bool timeStamp, QString& signer,
                                   QString& xml, QString& err)
{
    return CreateFile(operation, input, output, options, addSign, smime, timeStamp, 1, &signer, xml, err);
}

int CQVWrapperClient::SignFile(const QString& input, const QString& options, int addSignMode, int smime,
                               bool qualified, bool timeStamp, const QString& output, int format, QString& signer,
                               QString& xml, QString& err)
{
    // qualified picks operation 3, otherwise 0; everything else is passed on unchanged.
    return CreateFile(qualified ? 3 : 0, input, output, options, addSignMode, smime, timeStamp, format, &signer, xml,
                      err);
}

int CQVWrapperClient::P7CreatePlaced(int operation, const QString& input, const QString& output,
                                     const QString& options, const std::optional<platform::FileIdentity>& replaces,
                                     QString& xml, QString& err)
{
    // On every return that comes before Commit, pending's destructor removes whatever the service
    // wrote under the free name, so a failed run never touches output.
    PendingOutput pending(output, replaces);
    if (pending.Path().isEmpty()) {
        err = ResourceText(255) + u'\n' + output;
        return OUTPUT_NOT_OPENED;
    }
    const std::shared_ptr<bool> alive = alive_;
    // No signer is read, and add-sign mode 0, smime 0, no time stamp and format 1 are fixed for
    // every placed output.
    const int result = CreateFile(operation, input, pending.Path(), options, 0, 0, false, 1, nullptr, xml, err);
    // The local flag copy lets this return safely when the object was destroyed during the call.
    if (!*alive || result != 0) return result;
    switch (pending.Commit()) {
    case platform::Placed::PLACED: return 0;
    case platform::Placed::TAKEN: err = NAME_TAKEN.arg(output); break;
    case platform::Placed::FAILED: err = ResourceText(255) + u'\n' + output; break;
    }
    return OUTPUT_NOT_OPENED;
}

int CQVWrapperClient::EncryptFile(const QString& input, int wipeMode, QString& output, QString& xml, QString& err,
                                  const std::optional<platform::FileIdentity>& replaces)
{
    // An input with nothing left once its last extension is taken off gets no output name.
    if (WithoutLastExtension(input).isEmpty()) return NO_OUTPUT_NAME;
    const QString encrypted = input + QStringLiteral(".enc");
    // The file the service is about to read: the only one a deletion afterwards removes.
    const std::optional<platform::FileIdentity> plain = platform::RegularFileAt(QFile::encodeName(input).toStdString());
    // No recipients: the library lets the user choose them.
    const std::shared_ptr<bool> alive = alive_;
    // Operation 1 writes "report.pdf.enc" beside "report.pdf". The input is wiped only after the
    // encrypted file has been placed.
    const int result = P7CreatePlaced(1, input, encrypted, QString(), replaces, xml, err);
    if (!*alive) return wrapperbus::BUS_DISCONNECTED;
    if (result != 0) return result;
    QString wipeError;
    const int wiped = WipeFile(wipeMode, input, plain, wipeError);
    // err is empty after a placed output, so the wipe's text is what the caller sees, and the
    // wipe's code is the one returned.
    if (wiped != 0 && err.isEmpty()) err = wipeError;
    // output is set even when the wipe failed, since the encrypted file is in place.
    output = encrypted;
    return wiped;
}

int CQVWrapperClient::TimeStampFile(const QString& input, QString& output, QString& err,
                                    const std::optional<platform::FileIdentity>& replaces)
{
    if (WithoutLastExtension(input).isEmpty()) return NO_OUTPUT_NAME;
    const QString stamped = input + QStringLiteral(".tsr");
    QString report;
    // Operation 2 writes "x.pdf.tsr" beside "x.pdf", and the report is not passed on.
    const int result = P7CreatePlaced(2, input, stamped, QString(), replaces, report, err);
    if (result == 0) output = stamped;
    return result;
}

int CQVWrapperClient::SignAndEncryptFile(const QString& input, const QString& options, int smime, bool qualified,
                                         int wipeMode, bool timeStamp, QString& output, QString& xml, QString& err)
{
    if (WithoutLastExtension(input).isEmpty()) return NO_OUTPUT_NAME;
    const QString signedFile = input + QStringLiteral(".p7m");
    // The identity is taken before signing, so the final wipe deletes the original only if it is
    // still the file that was signed.
    const std::optional<platform::FileIdentity> plain = platform::RegularFileAt(QFile::encodeName(input).toStdString());
    const std::shared_ptr<bool> alive = alive_;
    QString signer;
    // "a.doc" is signed into "a.doc.p7m", written straight by the service, and EncryptFile then
    // makes "a.doc.p7m.enc" and applies wipeMode to the .p7m.
    int result = SignFile(input, options, 0, smime, qualified, timeStamp, signedFile, 1, signer, xml, err);
    if (!*alive) return wrapperbus::BUS_DISCONNECTED;
    if (result != 0) return result;
    result = EncryptFile(signedFile, wipeMode, output, xml, err);
    if (!*alive) return wrapperbus::BUS_DISCONNECTED;
    if (result != 0) return result;
    QString wipeError;
    const int wiped = WipeFile(wipeMode, input, plain, wipeError);
    if (wiped != 0 && err.isEmpty()) err = wipeError;
    return wiped;
}

int CQVWrapperClient::P7OpenBuffer(const QByteArray& input, QByteArray& content, QString& xml)
{
    // Both buffers go over the bus, so both sizes are checked before the call.
    if (!wrapperbus::OpeningFitsTheBus(input.size(), content.size())) return wrapperbus::BUS_TOO_LARGE;
    QDBusPendingReply<QByteArray, QString, int> reply = Proxy(Wait::Long)->P7OpenBuffer(input, content, 0, 0);
    bool alive = true;
    if (const int failure = WaitFor(reply, alive)) return failure;
    const QByteArray out = reply.argumentAt<0>();
    if (!out.isEmpty()) content = out;
    const QString report = Text(reply.argumentAt<1>());
    if (!report.isEmpty()) xml = report;
    // The service's code is returned raw, with no text and no CheckResult.
    return reply.argumentAt<2>();
}

int CQVWrapperClient::OpenFileCall(const QString& input, const QString& output, int onelevel, QString& xml,
                                   int& code)
{
    // Only a bus failure is returned: a reply that arrived gives 0, with the service's own code in
    // code.
    QDBusPendingReply<QString, int> reply = Proxy(Wait::Long)->P7OpenFile(input, output, onelevel, 0);
    bool alive = true;
    if (const int failure = WaitFor(reply, alive)) return failure;
    xml = Text(reply.argumentAt<0>());
    code = reply.argumentAt<1>();
    return 0;
}

// Loops while the proposed name is already there, so a new name that is also taken is asked about
// again. Folder and group archives are skipped, since they are unpacked and never kept under their
// own name.
int CQVWrapperClient::ChooseOutput(QString& output, std::optional<platform::FileIdentity>& replaces, QString& err)
{
    replaces.reset();
    while (!IsFolderArchive(output) && !IsGroupArchive(output) && platform::CanOpenOutsideFile(output)) {
        // The identity is taken before asking, so an overwrite later replaces only the file the
        // person saw, not one put there while the question was open.
        const std::optional<platform::FileIdentity> asked = platform::RegularFileAt(QFile::encodeName(output).toStdString());
        const ClientPrompts::Answer answer = Prompts().AskYesNo(EXISTING_OUTPUT.arg(output));
        if (answer == ClientPrompts::Answer::No) {  // overwrite
            replaces = asked;
            break;
        }
        if (answer == ClientPrompts::Answer::Cancel) {
            err = CANCELLED;
            return -1;
        }
        const QString extensions = GetAllExtensions(output);
        const QString chosen = Prompts().AskSavePath(platform::TypeFilter(extensions));
        if (chosen.isEmpty()) {
            Prompts().ShowMessage(ResourceText(238));
            return -1;
        }
        // If extensions is ".pdf" and output ends in ".pdf", the chosen "/h/new.pdf" is cut at its
        // first dot and gives "/h/new.pdf". A chosen name whose last three characters differ gets
        // the extensions added to its whole length.
        if (chosen.right(3) != output.right(3)) {
            output = chosen + extensions;
        } else {
            // With no slash, lastIndexOf gives -1, so the search for the dot starts at 0.
            const qsizetype dot = chosen.indexOf(u'.', chosen.lastIndexOf(u'/') + 1);
            output = (dot < 0 ? chosen : chosen.left(dot)) + extensions;
        }
    }
    return 0;
}

int CQVWrapperClient::UnpackArchive(const QString& archive, QString& output, QStringList& temporaryFiles, QString& err)
{
    bool exists = false;
    // The archive is removed on every path out of this method, success included.
    if (ArchiveEntriesExist(archive, exists) != 0) {
        QFile::remove(archive);
        Prompts().ShowMessage(ResourceText(264));
        return -1;
    }
    if (exists && Prompts().AskYesNo(ResourceText(265)) != ClientPrompts::Answer::Yes) {
        QFile::remove(archive);
        err = CANCELLED;
        return -1;
    }
    // The unpacked folder is the one the archive names, not the archive's own (temporary) name.
    QString folder;
    const bool folderArchive = IsFolderArchive(output);
    if ((folderArchive && ArchiveTopLevelFolder(archive, folder) != 0) ||
        ExtractArchive(archive, temporaryFiles, ConfiguredArchiveLimits(),
                       exists ? ExistingFiles::REPLACE : ExistingFiles::KEEP) != 0) {
        QFile::remove(archive);
        Prompts().ShowMessage(ResourceText(264));
        return -1;
    }
    QFile::remove(archive);
    // For a folder archive the extracted files are not listed, and output becomes the folder named
    // inside the archive.
    if (folderArchive) {
        temporaryFiles.clear();
        output = folder;
    }
    return 0;
}

int CQVWrapperClient::OpenSignedFile(const QString& input, const QString& explicitOutput, int mode,
                                     QStringList& temporaryFiles, QString& xml, QString& err, int* code)
{
    QString output;
    int onelevel = 1;
    // Mode 0 writes beside the input with the last extension taken off and opens one level. Modes
    // 1 to 3 use a client temporary name with the input's second extension and onelevel 0, while
    // any other mode leaves output empty.
    if (mode == 0) {
        output = OutputWithoutLastExtension(input);
        if (output.isEmpty()) {
            err = ResourceText(255) + u'\n' + input;
            return NO_OUTPUT_NAME;
        }
    } else if (mode >= 1 && mode <= 3) {
        if (!MakeClientTempName(TempExtension(input), output)) return NO_OUTPUT_NAME;
        onelevel = 0;
    }
    std::optional<platform::FileIdentity> replaces;
    if (!explicitOutput.isEmpty()) {
        output = explicitOutput;
    } else if (const int chosen = ChooseOutput(output, replaces, err)) {
        return chosen;
    }
    // When nothing stood at output the type is not asked, and kind and detached stay 0.
    const bool existedBefore = PathExists(output);
    const std::shared_ptr<bool> alive = alive_;

    // The content written beside the input, in a person's folder, goes under a free name and takes
    // its place only when it proves usable: a tampered envelope never leaves its bytes there, nor
    // costs the file that was there. The content a detached signature or a token is checked
    // against is read from the output's name and never written: an existing one is given as it
    // is, as is an output the caller names (that content, or a working copy of the caller's).
    std::optional<PendingOutput> pending;
    // A pending file is made only for an output this method chose outside the client's temporary
    // folder.
    if (explicitOutput.isEmpty() && !output.isEmpty() && !IsInsideClientTempFolder(output)) {
        int encoding = 0, kind = 0, detached = 0;
        QString typeErr;
        if (existedBefore) GetFileTypeP7(input, encoding, kind, detached, typeErr);
        if (!*alive) return wrapperbus::BUS_DISCONNECTED;
        if (!OpeningReadsOutput(kind, detached) && pending.emplace(output, replaces).Path().isEmpty())
            return OUTPUT_NOT_OPENED;
    }
    // Without a pending file this is output itself, which taking off nested envelopes may rename.
    const QString& written = pending ? pending->Path() : output;

    QString report;
    int serviceCode = 0;
    if (const int failure = OpenFileCall(input, written, onelevel, report, serviceCode)) {
        // Error text is set only while the object lives, since Error2String may use the proxy.
        if (*alive) err = Error2String(failure);
        return failure;
    }
    if (code) *code = serviceCode;
    err.clear();
    if (!report.isEmpty()) xml = report;

    // Only an opened envelope, or a plain file shown as its own content, counts: any other code
    // leaves nothing named like the content.
    int result = serviceCode;
    // NOT_PKCS7 means the input was no envelope: when nothing was written, the input itself is
    // copied to written as its own content.
    if (IsContentUsable(serviceCode) || serviceCode == NOT_PKCS7) {
        if (mode >= 1 && mode <= 3 && serviceCode != NOT_PKCS7 && UnwrapsOpenedFiles()) {
            // Nested levels are taken off in place at output, and on failure only a client's own
            // temporary file is removed.
            const int nested = ResolveNestedContent(input, output);
            if (!*alive) return wrapperbus::BUS_DISCONNECTED;
            if (nested != 0) {
                if (IsInsideClientTempFolder(output)) RemoveOwnedPath(output);
                return nested;
            }
        }
        if (!*alive) return wrapperbus::BUS_DISCONNECTED;
        if (serviceCode == NOT_PKCS7 && !written.isEmpty() && !platform::CanOpenOutsideFile(written) && !CopyInto(input, written)) {
            result = OUTPUT_NOT_OPENED;
        } else if (!written.isEmpty() && !platform::CanOpenOutsideFile(written)) {
            result = OUTPUT_NOT_OPENED;
        } else {
            result = 0;
        }
    }
    // Only a working file of the client's own goes with a failure: a name outside the client's
    // folder may hold something this call did not make.
    if (result != 0) {
        // No removal is needed when a pending file exists: its destructor drops what the service
        // wrote.
        if (!pending && IsInsideClientTempFolder(output) && platform::CanOpenOutsideFile(output)) QFile::remove(output);
        return result;
    }
    if (!output.isEmpty() && (IsFolderArchive(output) || IsGroupArchive(output))) {
        // An archive is unpacked from where it was written and never kept under its own name.
        const bool group = IsGroupArchive(output);
        // The archive is unpacked from the name the service wrote to, which is then removed. A
        // group archive's extracted files stay in temporaryFiles, while a folder archive adds its
        // folder.
        if (const int unpacked = UnpackArchive(written, output, temporaryFiles, err)) return unpacked;
        if (!group) temporaryFiles.append(output);
    } else if (!output.isEmpty()) {
        if (pending) {
            const platform::Placed placed = pending->Commit();
            if (placed == platform::Placed::TAKEN) err = NAME_TAKEN.arg(output);
            // A FAILED placement returns with err empty, since it was cleared after the call.
            if (placed != platform::Placed::PLACED) return OUTPUT_NOT_OPENED;
        }
        temporaryFiles.append(output);
    }
    // In mode 2 the placed content is removed again, while its name stays in temporaryFiles.
    if (mode == 2) RemoveOwnedPath(output);
    return 0;
}

QString CQVWrapperClient::TempExtension(const QString& input) const
{
    return GetSecondExtension(input);
}

int CQVWrapperClient::ResolveNestedContent(const QString&, QString& output)
{
    // The unwrapping's own code is not passed on, so this always returns 0.
    UnwrapNestedFile(output);
    return 0;
}

int CQVWrapperClient::UnwrapNestedFile(const QString& path)
{
    const std::shared_ptr<bool> alive = alive_;
    QString err;
    int encoding = 0, kind = 0, detached = 0;
    if (const int result = GetFileTypeP7(path, encoding, kind, detached, err)) return result;
    // Loops while the service still reports an envelope, at most MAX_UNWRAP_LEVELS times.
    for (int level = 0; kind != 0 && level < MAX_UNWRAP_LEVELS; ++level) {
        // The service never writes over what it reads: each level comes out beside the file and
        // takes its place.
        PendingOutput inner(path, platform::RegularFileAt(QFile::encodeName(path).toStdString()));
        if (inner.Path().isEmpty()) return OUTPUT_NOT_OPENED;
        QString report;
        int code = 0;
        if (const int failure = OpenFileCall(path, inner.Path(), 0, report, code)) return failure;
        if (!*alive) return wrapperbus::BUS_DISCONNECTED;
        if (!IsContentUsable(code)) return code;
        // nothing left to take off
        if (!inner.Written() || Fingerprint(inner.Path()) == Fingerprint(path)) return 0;
        if (inner.Commit() != platform::Placed::PLACED) return OUTPUT_NOT_OPENED;
        // The placed content is asked for its type again, to decide whether one more level
        // remains.
        if (const int result = GetFileTypeP7(path, encoding, kind, detached, err)) return result;
    }
    return 0;
}

int CQVWrapperClient::WipeFile(int mode, const QString& path, QString& err)
{
    // The identity is taken now, so only the file standing at path at this moment may be deleted.
    return WipeFile(mode, path, platform::RegularFileAt(QFile::encodeName(path).toStdString()), err);
}

int CQVWrapperClient::WipeFile(int mode, const QString& path, const std::optional<platform::FileIdentity>& file,
                               QString& err)
{
    if (mode == 1) {
        const std::string name = QFile::encodeName(path).toStdString();
        if (file && platform::RemoveIfSame(name, *file)) return 0;
        // Saved at once, because the lstat below overwrites errno.
        const int error = errno;
        err = WIPE_ERROR;
        struct stat st;
        // When the name itself is gone or cannot be reached, lstat's errno is returned, such as
        // ENOENT.
        if (lstat(name.c_str(), &st) != 0) return errno;
        if (!file) return EINVAL;  // no regular file was there to delete
        // Another file took the name since the one meant was looked at: it stays, and is named.
        if (platform::FileIdentity{st.st_dev, st.st_ino} != *file) {
            err += u'\n' + OTHER_FILE_KEPT.arg(path);
            return EEXIST;
        }
        // Still the same file but not deleted: the saved errno, or EIO when it was 0.
        return error != 0 ? error : EIO;
    }
    // Modes other than 1 and 2 delete nothing and return 0.
    if (mode != 2) return 0;
    // In mode 2 the service wipes by name, and the identity given is not used.
    QDBusPendingReply<int> reply = Proxy(Wait::Long)->WipeFile(path);
    bool alive = true;
    if (const int failure = WaitFor(reply, alive)) {
        err = WIPE_ERROR + QStringLiteral(": ") + BusFailureText(failure, SERVICE);
        return failure;
    }
    const int code = reply.argumentAt<0>();
    return CheckResult(code, err) ? 0 : code;
}

int CQVWrapperClient::NoCodeMember(QDBusPendingCall call, bool showDisabled, QString& err)
{
    bool alive = true;
    // These members carry no result code: the bus failure itself is what CheckResult judges.
    const int failure = WaitFor(call, alive);
    if (!alive) return failure;
    if (failure == 0 && showDisabled) {
        QDBusPendingReply<int> reply = call;
        // The reply's flag is read only after a successful call, and the message appears only when
        // it is 1.
        if (reply.argumentAt<0>() == 1) Prompts().ShowMessage(ResourceText(266));
    }
    return CheckResult(failure, err) ? 0 : failure;
}

int CQVWrapperClient::ShowUserCertsList(QString& err)
{
    return NoCodeMember(Proxy(Wait::Long)->ShowUserCertsList(), false, err);
}

int CQVWrapperClient::ShowAddressBook(QString& err)
{
    return NoCodeMember(Proxy(Wait::Long)->ShowAddressBook(), false, err);
}

int CQVWrapperClient::RequestCerts(QString& err)
{
    // Only requesting and installing certificates check the flag; the two lists above never show
    // that message.
    return NoCodeMember(Proxy(Wait::Long)->RequestCerts(), true, err);
}

int CQVWrapperClient::InstallCerts(QString& err)
{
    return NoCodeMember(Proxy(Wait::Long)->InstallCerts(), true, err);
}

}  // namespace clientkit
