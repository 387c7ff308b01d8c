/*
 * Runs a document preview for the bus caller and hands the caller's choices back. PreviewDocument
 * only queues a job with Later and returns 0 at once. The job checks the paths, builds a
 * PreviewRequest and calls core_.ShowDocumentPreview. It then packs timeStamp, reSignOrAdd,
 * signDetached and the counter-signer list into a QVariantList, and sets a result code. The
 * reference parameters are not written; the answers travel only in that list.
 */
#include "viewers/common/ElvarisObject.h"

#include <algorithm>

#include "viewers/common/PrivateFiles.h"

namespace viewers {

int ElvarisObject::PreviewDocument(const QString& docPath, int typeDoc, int op, const QStringList& origDoc, int,
                                   const QString& xmlContent, int doTimestampIn, const QList<int>& listIn, int&, int&,
                                   QList<int>&, int&)
{
    // The lambda captures everything by value, so the job keeps copies of the arguments and does
    // not depend on the caller's references still being alive when it runs.
    Later([=, this](CallerValues&, int& result) {
        int timeStamp = doTimestampIn, reSignOrAdd = 0, signDetached = 0;
        QList<int> list = listIn;
        // Every original document must pass as well as docPath; an empty origDoc passes, because
        // all_of over no elements is true.
        const bool pathsOk = IsAcceptablePath(docPath) &&
                             std::all_of(origDoc.begin(), origDoc.end(), [](const QString& p) { return IsAcceptablePath(p); });
        if (!pathsOk) {
            result = BAD_ARGUMENT;
            return QVariantList{timeStamp, reSignOrAdd, signDetached, QVariant::fromValue(list)};
        }
        // Plain types 0, 4 and 6 get no signing path, kind 0, no report and no tree; any other
        // type keeps its own kind and shows xmlContent as a tree.
        const bool plain = typeDoc == 0 || typeDoc == 4 || typeDoc == 6;
        PreviewRequest request;
        request.shownPath = docPath;
        request.signPath = plain ? QString() : docPath;
        request.documents = origDoc;
        request.kind = plain ? 0 : typeDoc;
        request.operation = op;
        request.report = plain ? QString() : xmlContent;
        request.tree = !plain;
        PreviewAnswer answer;
        // A non-zero return ends the job with PREVIEW_REFUSED, and the list goes back as the
        // caller gave it.
        if (core_.ShowDocumentPreview(request, timeStamp, &answer) != 0) {
            result = PREVIEW_REFUSED;
            return QVariantList{timeStamp, reSignOrAdd, signDetached, QVariant::fromValue(list)};
        }
        signDetached = answer.notSigned;
        // Every entry of the answer is written: the indexes, then -1 to the end.
        QList<int> table(COUNTER_SIGNER_ANSWER_SIZE, -1);
        if (!plain) {
            reSignOrAdd = answer.reSignOrAdd;
            // At most 49 indexes are copied, so the table's last entry always stays -1.
            for (int i = 0; i < std::min<qsizetype>(answer.counterSigners.size(), COUNTER_SIGNER_ANSWER_SIZE - 1); ++i)
                table[i] = answer.counterSigners[i];
        }
        // Only the caller's existing entries are overwritten and the list never grows. Example:
        // counter-signers {3,5} and a list of 4 give {3,5,-1,-1}; a plain document gives all -1.
        for (qsizetype i = 0; i < std::min<qsizetype>(list.size(), COUNTER_SIGNER_ANSWER_SIZE); ++i) list[i] = table[i];
        result = 0;
        return QVariantList{timeStamp, reSignOrAdd, signDetached, QVariant::fromValue(list)};
    });
    return 0;
}

}  // namespace viewers
