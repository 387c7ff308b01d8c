/*
 * Adapts the kit's service client to the main client. The public signing methods turn the
 * document's sign mode into the service's add-sign mode and an operation number, then all go
 * through Sign into the kit's CreateFile. The multi-step operations (counter-signing several
 * signers, protect, sign-and-encrypt) have the service write first and only then copy or wipe.
 * Each checks its AliveToken after a service call and returns at once when it reads false.
 * SaveExtractedDocument unwraps nested envelopes one level per pass inside the client temporary
 * folder. The last methods call the service over D-Bus directly.
 */
#include "client/KdlServiceClient.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingReply>
#include <QFile>

#include "clientkit/core/ComConversions.h"
#include "client/FileDigest.h"
#include "client/KnownExtensions.h"
#include "client/WaitingWork.h"
#include "client/WorkingFiles.h"
#include "platform/AtomicFile.h"
#include "platform/FileDialogs.h"
#include "client/OperationStates.h"
#include "clientkit/core/ClientTempFiles.h"
#include "clientkit/core/DocumentStruct.h"
#include "clientkit/core/FileNames.h"
#include "platform/OutsideFile.h"
#include "platform/ResourceLibrary.h"
#include "wrapperproxy.h"

namespace kdl {

namespace {
// Section name sent with every GetConfValue request.
const QString SETTINGS_SECTION = QStringLiteral("KDL");
// A bus that does not answer this soon is not waited for longer at an end at once.
constexpr int FLUSH_TIMEOUT_MS = 2000;
// Text put into err when the envelope was placed but the wipe failed: %1 takes the output's name,
// %2 the input's.
const QString KEPT_AFTER_WIPE =
    QStringLiteral("Il documento firmato e cifrato %1 è stato creato; il documento originale %2 non è stato eliminato.");
}  // namespace

// Maps the document's modes onto the service's. -1 and 1 both become 0, and 2 becomes 1. Anything
// else passes unchanged, 0 and the counter-sign modes included, so signer 3 goes over as 13.
int ServiceAddSignMode(int signMode)
{
    switch (signMode) {
    case -1:
    case 1: return 0;
    case 2: return 1;
    default: return signMode;
    }
}

// An empty string from the resource library counts as missing, and the kit's own text for the id
// is used instead.
QString CQVWrapperClient::ResourceText(int id) const
{
    const QString text = QString::fromStdString(platform::ResourceString(id));
    return text.isEmpty() ? clientkit::CQVWrapperClient::ResourceText(id) : text;
}

// Every signature variant ends here; only the operation number and add-sign mode differ between
// callers.
int CQVWrapperClient::Sign(int operation, const QString& input, const QString& options, int addSignMode, int smime,
                           bool timeStamp, const QString& output, QString& signer, QString& xml, QString& err)
{
    return CreateFile(operation, input, output, options, addSignMode, smime, timeStamp, 1, &signer, xml, err);
}

int CQVWrapperClient::SignFile(const QString& input, const QString& options, int signMode, int smime,
                               bool qualified, bool timeStamp, const QString& output, QString& signer, QString& xml,
                               QString& err)
{
    // A mode of -1 reaches the service as 0 here, unlike the XML and PDF forms.
    return Sign(qualified ? 3 : 0, input, options, ServiceAddSignMode(signMode), smime, timeStamp, output, signer,
                xml, err);
}

// The XML and PDF forms hand -1 on as it is: the library reads it as "no earlier signature".
int CQVWrapperClient::SignXmlFile(const QString& input, const QString& options, int signMode, int smime,
                                  bool qualified, bool timeStamp, const QString& output, QString& signer,
                                  QString& xml, QString& err)
{
    const int mode = signMode == -1 ? -1 : ServiceAddSignMode(signMode);
    return Sign(qualified ? 5 : 4, input, options, mode, smime, timeStamp, output, signer, xml, err);
}

int CQVWrapperClient::SignPdfFile(const QString& input, const QString& options, int signMode, int smime,
                                  bool qualified, bool timeStamp, const QString& output, QString& signer,
                                  QString& xml, QString& err)
{
    const int mode = signMode == -1 ? -1 : ServiceAddSignMode(signMode);
    return Sign(qualified ? 7 : 6, input, options, mode, smime, timeStamp, output, signer, xml, err);
}

int CQVWrapperClient::CounterSignFile(const QString& input, const QString& options, int smime, bool qualified,
                                      bool timeStamp, const QList<int>& signers, const QString& output,
                                      QString& signer, QString& xml, QString& err)
{
    // Encoded once for the platform calls, which take byte paths rather than a QString.
    const std::string outputName = QFile::encodeName(output).toStdString();
    // What stands at output as this call last left it: the input, when the two are one, until the
    // first pass is placed; nothing before a pass wrote it otherwise.
    std::optional<platform::FileIdentity> current =
        output == input ? platform::RegularFileAt(outputName) : std::optional<platform::FileIdentity>();
    // After the first successful pass source becomes output, so every later pass reads what the
    // one before wrote.
    QString source = input;
    for (const int index : signers) {
        // The service never writes over its own input: a pass over the output goes to a file of
        // its own, which then takes the place of the output as the pass before left it.
        QString target = output;
        WorkingOutputNote targetNote;
        // A working file is made only when the pass would read output. The first pass, with
        // distinct input and output, writes straight to output.
        const bool ownTarget = source == output && CreateWorkingFile(QStringLiteral(".p7m"), target);
        if (ownTarget) targetNote.Add(target);
        // When no working file could be made while source is output, the pass is not run and the
        // call fails with NO_OUTPUT_NAME, so the service is never asked to write over its own
        // input.
        int result = source == output && !ownTarget
                         ? clientkit::NO_OUTPUT_NAME
                         : SignFile(source, options, index + 10, smime, qualified, timeStamp, target, signer, xml, err);
        // Only a pass that went to a working file gets here. Its result is copied over output,
        // passing current as the file it may replace. The working file is removed whether the pass
        // succeeded or not.
        if (target != output) {
            if (result == 0 && !platform::CopyFileToPlace(QFile::encodeName(target).toStdString(), outputName, current))
                result = clientkit::OUTPUT_NOT_OPENED;
            QFile::remove(target);
        }
        if (result != 0) {
            // With distinct input and output, current stays empty until a pass has succeeded, so a
            // failure on the first pass removes nothing.
            if (output != input && current) platform::RemoveIfSame(outputName, *current);
            return result;
        }
        // Refreshed after each pass, so the next copy and any removal compare against the file
        // just placed.
        current = platform::RegularFileAt(outputName);
        source = output;
    }
    // An empty signers list returns 0 without calling the service.
    return 0;
}

int CQVWrapperClient::ProtectFile(const QString& input, int wipeMode, QString& output, QString& xml, QString& err,
                                  const std::optional<platform::FileIdentity>& replaces)
{
    // Refused before any service call when WithoutLastExtension leaves nothing of input.
    if (clientkit::WithoutLastExtension(input).isEmpty()) return clientkit::NO_OUTPUT_NAME;
    const QString encrypted = input + QStringLiteral(".enc");
    // The file the service is about to read: the only one a deletion afterwards removes.
    const std::optional<platform::FileIdentity> plain = platform::RegularFileAt(QFile::encodeName(input).toStdString());
    const auto alive = AliveToken();
    const int result = P7CreatePlaced(1, input, encrypted, QStringLiteral("ONLYME"), replaces, xml, err);
    // When the client is no longer alive after the call, the result comes back without setting
    // output or wiping input.
    if (!*alive || result != 0) return result;
    output = encrypted;
    QString wipeError;
    // The wipe runs only after the envelope exists, and acts on the file identified as plain. Its
    // code becomes the result, so a failed wipe returns non-zero even though output is already
    // set.
    const int wiped = WipeFile(wipeMode, input, plain, wipeError);
    // Text the service already put into err is kept; the wipe's message only fills an empty err.
    if (wiped != 0 && err.isEmpty()) err = wipeError;
    return wiped;
}

int CQVWrapperClient::TimeStampFile(const QString& input, QString& output, QString& xml, QString& err,
                                    const std::optional<platform::FileIdentity>& replaces)
{
    if (clientkit::WithoutLastExtension(input).isEmpty()) return clientkit::NO_OUTPUT_NAME;
    // The suffix is appended to the full name: a.pdf becomes a.pdf.tsr.
    const QString stamped = input + QStringLiteral(".tsr");
    QString report;
    // The report goes into a local first, so xml is left as it was when the call fails.
    const int result = P7CreatePlaced(2, input, stamped, QString(), replaces, report, err);
    if (result != 0) return result;
    xml = report;
    output = stamped;
    return 0;
}

int CQVWrapperClient::SignAndEncryptFile(const QString& input, const QString& options, int smime, bool qualified,
                                         int wipeMode, bool timeStamp, QString& output, QString& xml, QString& err,
                                         const QByteArray& digest,
                                         const std::optional<platform::FileIdentity>& replaces)
{
    // output must already name the destination, since the envelope is copied there rather than
    // named after input.
    if (clientkit::WithoutLastExtension(input).isEmpty() || output.isEmpty()) return clientkit::NO_OUTPUT_NAME;
    // The identity is taken before signing, so the final wipe acts on the file that was signed.
    const std::optional<platform::FileIdentity> plain = platform::RegularFileAt(QFile::encodeName(input).toStdString());
    QString intermediate;
    // Failing to reserve a private name ends the call before any signing.
    if (!CreateWorkingFile(QStringLiteral(".p7m"), intermediate)) return clientkit::NO_OUTPUT_NAME;
    // Only what the service writes counts: the reserved name is handed over empty.
    QFile::remove(intermediate);
    // EncryptFile is run on intermediate, and its envelope is looked for under this name.
    const QString envelope = intermediate + QStringLiteral(".enc");
    // Both private names are recorded for the whole call, before either file exists.
    WorkingOutputNote note;
    note.Add(intermediate);
    note.Add(envelope);
    // Runs on every return after signing that finds the client still alive; a dead client leaves
    // the files as they are.
    auto dropPrivate = [&] {
        QFile::remove(intermediate);
        QFile::remove(envelope);
    };
    const auto alive = AliveToken();
    QString signer;
    // Sign mode 0 passes ServiceAddSignMode unchanged: a fresh signature into the intermediate.
    int result = SignFile(input, options, 0, smime, qualified, timeStamp, intermediate, signer, xml, err);
    if (!*alive) return result;
    if (result != 0) {
        dropPrivate();
        return result;
    }
    QString written, encryptionReport;
    result = EncryptFile(intermediate, 1, written, encryptionReport, err);
    if (!*alive) return result;
    // A zero result still fails, with OUTPUT_NOT_OPENED, when the envelope cannot be opened.
    if (result != 0 || !platform::CanOpenOutsideFile(envelope)) {
        dropPrivate();
        return result != 0 ? result : clientkit::OUTPUT_NOT_OPENED;
    }
    bool unchanged = true, placed = false;
    // The digest check and the copy run together under the waiting splash, the check first, so a
    // document changed since it was opened never gets its envelope placed. An empty digest skips
    // the check.
    RunWithWaitingSplash([&] {
        unchanged = digest.isEmpty() || IsFileUnchanged(input, digest);
        placed = unchanged && platform::CopyFileToPlace(QFile::encodeName(envelope).toStdString(),
                                                        QFile::encodeName(output).toStdString(), replaces);
    });
    // The private files are removed in every outcome from here on, before the results are looked
    // at.
    dropPrivate();
    // In this case output was not written and input was not wiped.
    if (!unchanged) return DOCUMENT_CHANGED;
    if (!placed) {
        // A failed placement puts the destination's name after the resource text and returns -1
        // without wiping.
        err = ResourceText(255) + u'\n' + output;
        return -1;
    }
    QString wipeError;
    // The wipe comes last, only once the envelope is in place. A failed wipe still returns 0, with
    // err joining the wipe's text (or the resource text when it gave none) and KEPT_AFTER_WIPE
    // naming output and input.
    if (WipeFile(wipeMode, input, plain, wipeError) != 0)
        err = (wipeError.isEmpty() ? ResourceText(255) : wipeError) + u'\n' + KEPT_AFTER_WIPE.arg(output, input);
    return 0;
}

QString CQVWrapperClient::TempExtension(const QString& input) const
{
    return FindKnownExtension(input);
}

// Errors are shown here rather than passed back. output is the envelope on entry, the extracted
// file on success, and empty on failure.
int CQVWrapperClient::ResolveNestedContent(const QString& input, QString& output)
{
    QString err;
    const int result = SaveExtractedDocument(output, input, err);
    if (!err.isEmpty()) Prompts().ShowMessage(err);
    return result;
}

int CQVWrapperClient::SaveExtractedDocument(QString& path, const QString& input, QString& err)
{
    // Deletes path only when it lies in the client temp folder, so a file of the user's handed in
    // as path is never removed. Returns the code it is given.
    auto drop = [&path](int result) {
        if (clientkit::IsInsideClientTempFolder(path)) clientkit::RemoveOwnedPath(path);
        path.clear();
        return result;
    };
    int encoding = 0, kind = 0, detached = 0;
    // A non-zero result from the type probe fails the whole extraction.
    if (const int result = GetFileTypeP7(path, encoding, kind, detached, err)) return drop(result);
    // Content that is already plain needs no unwrapping, and path stays as given.
    if (IsPlainKind(kind)) return 0;
    const QString extension = FindKnownExtension(input);
    const auto alive = AliveToken();
    // Bounded: a file nested past this depth is shown as the envelope it still is.
    for (int level = 0; level < MAX_UNWRAP_LEVELS; ++level) {
        QString target;
        if (clientkit::OpeningReadsOutput(kind, detached)) {
            // The question shown depends on whether kind is 3. Anything but Yes drops the
            // extraction.
            const int question = kind == 3 ? 267 : 268;
            if (Prompts().AskYesNo(ResourceText(question)) != clientkit::ClientPrompts::Answer::Yes) return drop(-1);
            const QString contentExtension = u'.' + clientkit::GetExtension(path);
            // With no chooser set, chosen stays empty and the call ends as a cancel does.
            const QString chosen = chooseContentFile
                ? chooseContentFile(platform::TypeFilter(contentExtension))
                : QString();
            // When the client dies during the dialog, NO_OUTPUT_NAME returns without removing or
            // clearing path.
            if (!*alive) return clientkit::NO_OUTPUT_NAME;
            if (chosen.isEmpty()) {
                Prompts().ShowMessage(ResourceText(238));
                return drop(-1);
            }
            // The chosen document is copied to a fresh temp name, so the file the user picked is
            // not the one written.
            if (!clientkit::MakeClientTempName(extension, target) || !QFile::copy(chosen, target)) return drop(-1);
        } else {
            // Each level appends the extension to the current path: x.p7m with .pdf gives
            // x.p7m.pdf, and a further level x.p7m.pdf.pdf.
            target = path + extension;
        }
        QString report;
        int code = 0;
        const int failure = OpenFileCall(path, target, 0, report, code);
        // The text for a call failure is set only while the client is alive.
        if (failure && *alive) err = Error2String(failure);
        // A call failure, a code CheckResult rejects, or a target that cannot be opened ends the
        // extraction. The code returned is the call failure first, then the service's code, then
        // OUTPUT_NOT_OPENED.
        if (failure || !CheckResult(code, err) || !platform::CanOpenOutsideFile(target)) {
            if (target != path && clientkit::IsInsideClientTempFolder(target)) QFile::remove(target);
            return drop(failure ? failure : code ? code : clientkit::OUTPUT_NOT_OPENED);
        }
        // The previous level's temp file is removed once the next level exists, so only the
        // current level stays on disk.
        if (target != path && clientkit::IsInsideClientTempFolder(path)) QFile::remove(path);
        path = target;
        if (const int result = GetFileTypeP7(path, encoding, kind, detached, err)) return drop(result);
        if (IsPlainKind(kind)) return 0;
    }
    // Reaching the depth limit still returns 0, with path at the last level opened.
    return 0;
}

int CQVWrapperClient::GetConfValue(const QString& name, QString& value)
{
    // The reply's first argument is the value and the second the status, which becomes the result.
    QDBusPendingReply<QString, uint> reply = Proxy(Wait::Short)->GetConfValue(SETTINGS_SECTION, name);
    bool alive = true;
    // When the wait fails, its code is returned and value is left as it was.
    if (const int failure = WaitFor(reply, alive)) return failure;
    const QString answer = clientkit::BstrToCString(reply.argumentAt<0>());
    if (!answer.isEmpty()) value = answer;
    return int(reply.argumentAt<1>());
}

int CQVWrapperClient::ShowConfig()
{
    // Waits with Wait::Long; the call carries no value, so only the wait's outcome is returned.
    QDBusPendingCall call = Proxy(Wait::Long)->ShowConfig();
    bool alive = true;
    return WaitFor(call, alive);
}

void CQVWrapperClient::CloseWithoutWaiting()
{
    // Nothing to close when the service client was never created.
    if (!IsCreated()) return;
    auto* proxy = Proxy(Wait::Short);
    proxy->Logout();
    proxy->Release();
    // Both are only queued for the bus library's thread: a process that ends right after may take
    // them along, leaving the user's key logged in for every program. A round trip to the bus
    // itself, which answers even when the service is ending, comes back only after the messages
    // queued before it were handed over; the service's answers are not awaited.
    const QDBusMessage ping = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
    // Blocks for at most FLUSH_TIMEOUT_MS, so a silent bus delays the end by two seconds at most.
    // The ping's reply itself is ignored.
    proxy->connection().call(ping, QDBus::Block, FLUSH_TIMEOUT_MS);
}

}  // namespace kdl
