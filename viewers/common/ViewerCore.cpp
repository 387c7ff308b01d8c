/*
 * Does the work both viewers share around their windows: a preview with the files involved locked,
 * the result tree, signing a file after a preview of a private copy, signing a buffer through a
 * private file, and checking one batch document. SignFileWorker does the signing: it copies,
 * types, opens an envelope when needed, checks the stylesheet, previews, asks whether the caller
 * is still there, then signs into a pending output and commits it. SignContent wraps it, and
 * CheckMassiveSignDocument reuses its typing, opening and stylesheet steps without a preview.
 */
#include "viewers/common/ViewerCore.h"

#include <QFile>

#include "clientkit/core/ClientTempFiles.h"
#include "clientkit/core/FileNames.h"
#include "clientkit/core/LockedDocuments.h"
#include "clientkit/core/PendingOutput.h"
#include "clientkit/core/QVWrapperClient.h"
#include "clientkit/core/ReportLoader.h"
#include "clientkit/core/TempFolderUse.h"
#include "platform/AtomicOutput.h"
#include "viewers/common/PrivateFiles.h"
#include "viewers/common/ViewerClient.h"

namespace viewers {

namespace {

// Removes what an opening into the private folder produced (files, or an unpacked folder).
void RemoveProduced(const QStringList& files)
{
    // Only paths inside the client's temp folder are removed; any other produced path is left in
    // place.
    for (const QString& path : files) {
        if (clientkit::IsInsideClientTempFolder(path)) clientkit::RemovePath(path);
    }
}

bool IsPlainKind(Viewer viewer, int kind)
{
    // These kinds are previewed as they stand, while any other kind is opened first; Elvaris adds
    // kind 7.
    return kind == 0 || kind == 4 || kind == 6 || (viewer == Viewer::Elvaris && kind == 7);
}

}  // namespace

int ViewerCore::ShowDocumentPreview(PreviewRequest request, int& timeStamp, PreviewAnswer* answerOut)
{
    // The signed path, or the shown one when there is none, comes first, then the shown path if it
    // differs, then the extra documents. All are locked while the window is up and unlocked
    // afterwards, whatever the answer.
    QStringList locked{request.signPath.isEmpty() ? request.shownPath : request.signPath};
    if (request.shownPath != locked.front()) locked << request.shownPath;
    locked << request.documents;
    for (const QString& path : locked) clientkit::LockDocumentFile(path, true);
    request.timeStamp = timeStamp;
    PreviewAnswer answer;
    const bool accepted = windows_.Preview(request, answer);
    for (const QString& path : locked) clientkit::LockDocumentFile(path, false);
    if (!accepted) return 1;
    // Vedrix always takes the person's choice; Elvaris keeps a preset 0 or 1 and takes the choice
    // only for -1.
    if (viewer_ == Viewer::Vedrix || timeStamp == -1) timeStamp = answer.timeStamp ? 1 : 0;
    if (answerOut) *answerOut = answer;
    return 0;
}

int ViewerCore::ViewOperationResult(const QString& report)
{
    if (report.isEmpty() || report.size() > clientkit::CXMLTreeLoader::MAX_REPORT_CHARS) return BAD_ARGUMENT;
    windows_.ShowResult(report, OPERATION_VIEW_ONLY);
    return 0;
}

int ViewerCore::SignFileWorker(const QString& input, int opType, bool xml, int multisign, int format,
                               const QString& output, const std::function<bool()>& callerHere)
{
    if (!IsAcceptablePath(input) || !IsAcceptablePath(output) || (opType != 0 && opType != 3)) return BAD_ARGUMENT;
    CViewerClient client(viewer_, &prompts_, serviceBus_);
    if (client.Create() != 0) return NO_SERVICE_CLIENT;
    const int operation = opType == 3 ? OPERATION_QUALIFIED_SIGN : OPERATION_SIGN;

    // What the person sees is what gets signed: both come from one private copy, which nobody
    // else can change between the preview and the signature.
    QString copy;
    // A file already in the private temp folder is used as it stands and kept. Any other file is
    // copied, and Cleanup removes the copy on every return.
    const bool ownCopy = !clientkit::IsInsideClientTempFolder(input);
    if (!ownCopy) copy = input;
    else if (!CopyToPrivateFile(input, copy)) return KIND_REFUSED;
    struct Cleanup {
        QString path;
        ~Cleanup() { if (!path.isEmpty()) QFile::remove(path); }
    } cleanup{ownCopy ? copy : QString()};

    QString err;
    int encoding = 0, kind = 0, detached = 0;
    const int typed = client.GetFileTypeP7(copy, encoding, kind, detached, err);
    // A plain file (NOT_PKCS7) counts as typed.
    if (typed != 0 && typed != clientkit::NOT_PKCS7) return KIND_REFUSED;

    int timeStamp = 0;
    if (!IsPlainKind(viewer_, kind)) {
        QStringList produced;
        QString report;
        // An envelope is opened, and its last produced file is taken as the content to show.
        if (client.OpenSignedFile(copy, QString(), 3, produced, report, err) != 0 || produced.isEmpty()) {
            RemoveProduced(produced);
            return CONTENT_NOT_EXTRACTED;
        }
        const QString content = produced.last();
        int contentKind = 0;
        const int contentTyped = client.GetFileTypeP7(content, encoding, contentKind, detached, err);
        int result = contentTyped == 0 || contentTyped == clientkit::NOT_PKCS7 ? 0 : KIND_REFUSED;
        if (result == 0 && xml) result = FetchXmlStylesheet(client, content, Redirects());
        if (result == 0) {
            PreviewRequest request;
            request.shownPath = content;
            request.shownName = clientkit::PersonsName(input, content);
            request.signPath = copy;
            request.kind = kind;
            request.operation = operation;
            request.report = report;
            request.tree = viewer_ == Viewer::Elvaris;
            // Elvaris's tree opens the content from its list with "Visualizza Documento".
            if (request.tree) request.documents = {content};
            // The person sees the extracted content, but the signature is made on the private
            // copy.
            if (ShowDocumentPreview(request, timeStamp) != 0) result = PREVIEW_REFUSED;
        }
        // The extracted files are removed on every path, before the result is judged.
        RemoveProduced(produced);
        if (result != 0) return result;
    } else {
        if (xml) {
            if (const int checked = FetchXmlStylesheet(client, copy, Redirects())) return checked;
        }
        PreviewRequest request;
        request.shownPath = copy;
        request.shownName = clientkit::PersonsName(input, copy);
        request.signPath = copy;
        request.operation = operation;
        if (ShowDocumentPreview(request, timeStamp) != 0) return PREVIEW_REFUSED;
    }

    // Whoever pressed "Procedi" for a caller that has gone signs nothing for it.
    if (!callerHere()) return PREVIEW_REFUSED;
    // The signature comes under a free name beside the output and takes the output's name only for
    // a caller still there once the service has answered: one that left meanwhile, or a bus lost,
    // gets nothing placed.
    clientkit::PendingOutput pending(output, platform::RegularFileAt(QFile::encodeName(output).toStdString()));
    // An empty pending path means no free name was found beside the output.
    if (pending.Path().isEmpty()) return SIGNING_FAILED;
    QString signer, report;
    // A nonzero multisign, opType 3 and a chosen time stamp (1) each become one flag of the
    // signing call.
    const int outcome = client.SignFile(copy, QString(), multisign != 0, 0, opType == 3, timeStamp == 1,
                                        pending.Path(), format, signer, report, err);
    // A failure that still carries a report goes on, so the person sees its tree; one without a
    // report ends here.
    if (outcome != 0 && report.isEmpty()) return SIGNING_FAILED;
    if (!callerHere()) return PREVIEW_REFUSED;
    // Neither the document nor the copy signed is replaced by the signature, and only a signature
    // whose output took its name answers 0, whatever tree is shown.
    const std::string target = QFile::encodeName(output).toStdString();
    // The signature replaces neither the input nor the copy. MayReplace is checked for both before
    // Commit gives the output its name.
    const bool placed = outcome == 0 && pending.Written() &&
                        platform::MayReplace(target, QFile::encodeName(input).toStdString()) &&
                        platform::MayReplace(target, QFile::encodeName(copy).toStdString()) &&
                        pending.Commit() == platform::Placed::PLACED;
    // The tree is only looked at: of the signature made, or of a failure the service reported.
    windows_.ShowResult(report, OPERATION_VIEW_ONLY);
    return placed ? 0 : SIGNING_FAILED;
}

int ViewerCore::SignContent(const QByteArray& content, const QString& extension, bool xml, int opType,
                            int multisign, int format, QByteArray& signedContent,
                            const std::function<bool()>& callerHere)
{
    // The extension becomes the private file's suffix: ".xml" and "xml" both give "xml", and one
    // holding a slash or NUL is refused.
    QString ext = extension.startsWith(u'.') ? extension.mid(1) : extension;
    if (content.isEmpty() || ext.isEmpty() || ext.contains(u'/') || ext.contains(QChar(0)) ||
        (opType != 0 && opType != 3))
        return BAD_ARGUMENT;
    QString input;
    if (!WritePrivateFile(content, QStringLiteral(".") + ext, input)) return BAD_ARGUMENT;
    // The signature is written beside the private input, and both files are removed before
    // returning.
    const QString output = input + QStringLiteral(".p7m");
    int result = SignFileWorker(input, opType, xml, multisign, format, output, callerHere);
    if (result == 0) {
        const int read = ReadWholeFile(output, clientkit::CQVWrapperClient::MAX_BUFFER_BYTES, signedContent);
        // A read that fails for any reason other than NOT_CONVERTED is answered as SIGNING_FAILED.
        if (read != 0) result = read == NOT_CONVERTED ? NOT_CONVERTED : SIGNING_FAILED;
    }
    QFile::remove(input);
    QFile::remove(output);
    return result;
}

int ViewerCore::CheckMassiveSignDocument(const QByteArray& content)
{
    CViewerClient client(viewer_, &prompts_, serviceBus_);
    if (client.Create() != 0) return NO_SERVICE_CLIENT;
    QString path;
    if (!WritePrivateFile(content, QStringLiteral(".tmp"), path)) return BAD_ARGUMENT;
    QString err;
    int encoding = 0, kind = 0, detached = 0;
    int result = client.GetFileTypeP7(path, encoding, kind, detached, err);
    // A plain file counts as typed.
    if (result == clientkit::NOT_PKCS7) result = 0;
    // Kind 0 has its stylesheet checked directly. Any other kind is opened first, and the check
    // runs on the extracted content.
    if (result == 0 && kind == 0) {
        result = FetchXmlStylesheet(client, path, Redirects());
    } else if (result == 0) {
        QStringList produced;
        QString report;
        if (client.OpenSignedFile(path, QString(), 3, produced, report, err) != 0 || produced.isEmpty()) {
            result = CONTENT_NOT_EXTRACTED;
        } else {
            const int typed = client.GetFileTypeP7(produced.last(), encoding, kind, detached, err);
            result = typed == 0 || typed == clientkit::NOT_PKCS7 ? FetchXmlStylesheet(client, produced.last(), Redirects())
                                                                 : KIND_REFUSED;
        }
        RemoveProduced(produced);
    }
    QFile::remove(path);
    return result;
}

}  // namespace viewers
