/*
 * Serves the Vedrix bus methods for previews, rereading kept signed buffers, and the batch of XML
 * documents signed in one review. Each method hands its work to Later and returns a placeholder,
 * because the real answer goes out later as a delayed reply. A batch runs in order: Open sets
 * expected_ to the promised count, each Write checks one document, appends it and counts expected_
 * down, and the first Read after expected_ reaches 0 shows the review and signs. Each later Read
 * hands out one signed document, and Close resets the batch. All callers share expected_,
 * frameState_, batch_, resultsLeft_ and closePending_, so only one batch exists at a time.
 */
#include "viewers/common/VedrixObject.h"

#include <QDBusMessage>

#include <algorithm>

#include "viewers/common/PrivateFiles.h"
#include "viewers/common/ViewerClient.h"

namespace viewers {

int VedrixObject::PreviewDocument(const QString& docPath, int typeDoc, int op, const QString& origDoc, int,
                                  const QString& xmlContent, int&)
{
    // For a nonzero typeDoc the window shows origDoc and docPath is the one signed; for 0 both are
    // docPath. Any nonzero answer from the core becomes PREVIEW_REFUSED, and the time-stamp choice
    // goes back to the caller as the only output.
    Later([=, this](CallerValues&, int& result) {
        int timeStamp = 0;
        if (!IsAcceptablePath(docPath) || (typeDoc != 0 && !IsAcceptablePath(origDoc))) {
            result = BAD_ARGUMENT;
            return QVariantList{timeStamp};
        }
        PreviewRequest request;
        request.shownPath = typeDoc != 0 ? origDoc : docPath;
        request.signPath = docPath;
        request.kind = typeDoc;
        request.operation = op;
        request.report = xmlContent;
        result = core_.ShowDocumentPreview(request, timeStamp) == 0 ? 0 : PREVIEW_REFUSED;
        return QVariantList{timeStamp};
    });
    return 0;
}

QByteArray VedrixObject::pbVisualSignBuffer(int&)
{
    // storeResult is false, so rereading the buffer kept by an earlier VisualSignBuffer leaves
    // this caller's lastError as it was.
    Later([](CallerValues& values, int&) { return QVariantList{values.visualSignBuffer}; }, false);
    return {};
}

QByteArray VedrixObject::pbVisualSignXMLBuffer(int&)
{
    Later([](CallerValues& values, int&) { return QVariantList{values.visualSignXmlBuffer}; }, false);
    return {};
}

QByteArray VedrixObject::lastXmlSigned(int&)
{
    Later([](CallerValues& values, int&) { return QVariantList{values.lastXmlSigned}; }, false);
    return {};
}

QString VedrixObject::lastXmlIndex(int&)
{
    Later([](CallerValues& values, int&) { return QVariantList{values.lastXmlIndex}; }, false);
    return {};
}

int VedrixObject::OpenXmlBufferMassiveSign(int nDoc, int opType, int format)
{
    Later([=, this](CallerValues& values, int& result) {
        // A new batch needs opType 0 or 3, at least one document and format 1 to 3. It also needs
        // no open batch (expected_ -1) and no review state left over. The results of a signed
        // batch keep frameState_ off idle until Close, so opening again before Close answers
        // BATCH_BUSY.
        if ((opType != 0 && opType != 3) || nDoc <= 0 || format < 1 || format > 3) {
            result = BAD_ARGUMENT;
        } else if (expected_ == -1 && frameState_ == FRAME_IDLE) {
            values.lastXmlSigned.clear();
            values.lastXmlIndex.clear();
            expected_ = nDoc;
            batch_.clear();
            resultsLeft_ = 0;
            result = 0;
        } else {
            result = BATCH_BUSY;
        }
        return QVariantList{};
    });
    return 0;
}

int VedrixObject::WriteXmlBufferMassiveSign(const QByteArray& content, const QString& label, const QString& index)
{
    Later([=, this](CallerValues&, int& result) {
        // 0 means every promised document has already arrived and -1 means no batch is open. For
        // example, after Open with nDoc 2, two Writes pass and a third gets NO_DOCUMENT_EXPECTED.
        if (expected_ <= 0) {
            result = NO_DOCUMENT_EXPECTED;
            return QVariantList{};
        }
        // Rows are found by their index when results are read: an index used twice is refused.
        const bool duplicate = std::any_of(batch_.begin(), batch_.end(),
                                           [&](const BatchDocument& d) { return d.index == index; });
        if (content.isEmpty() || duplicate) {
            result = BAD_ARGUMENT;
            return QVariantList{};
        }
        result = core_.CheckMassiveSignDocument(content);
        // The batch may have been closed while the check ran.
        if (result == 0 && expected_ > 0) {
            --expected_;
            // A document enters with an empty signed content and status -1; only those the review
            // leaves at status 1 are handed out by Read.
            batch_.append(BatchDocument{content, {}, label, index, -1});
        } else if (result == 0) {
            result = NO_DOCUMENT_EXPECTED;
        }
        return QVariantList{};
    });
    return 0;
}

int VedrixObject::SignBatchDocument(CViewerClient& client, BatchDocument& document)
{
    QString signer, report, err;
    // The signed bytes land in document.signedContent, and the service's code is returned as is
    // for the review to judge.
    return client.P7CreateBuffer(3, document.content, QByteArray(), false, 0, false, document.signedContent, 2, signer,
                                 report, err);
}

QByteArray VedrixObject::ReadXmlBufferMassiveSign(QString&, int&)
{
    // The sender is read here, while the bus call is current, since the deferred work runs after
    // the call has returned.
    const QString caller = message().service();
    Later([this, caller](CallerValues& values, int& result) {
        // Reading before every promised document was written, or after Close set -1, answers
        // DOCUMENTS_EXPECTED.
        if (expected_ != 0) {
            result = DOCUMENTS_EXPECTED;
            return QVariantList{QByteArray(), QString()};
        }
        // Only the first Read runs the review, and it stays inside ReviewBatch while the person
        // works. A Read arriving meanwhile sees FRAME_RUNNING and answers FRAME_SHOWN.
        if (frameState_ == FRAME_IDLE) {
            frameState_ = FRAME_RUNNING;
            // One client for the whole review: it logs the service out when it ends, so a
            // client per document would leave every document after the first unsigned.
            CViewerClient client(Viewer::Vedrix, &core_.Prompts(), core_.ServiceBus());
            const bool connected = client.Create() == 0;
            BatchRun run;
            run.documents = &batch_;
            // These lambdas capture client and connected by reference, so they are valid only
            // while ReviewBatch runs; run_ is cleared right after it returns.
            run.sign = [&](BatchDocument& d) { return connected ? SignBatchDocument(client, d) : NO_SERVICE_CLIENT; };
            run.fileKind = [&](const QString& path, int& kind) {
                int encoding = 0, detached = 0;
                QString error;
                return connected ? client.GetFileTypeP7(path, encoding, kind, detached, error) : NO_SERVICE_CLIENT;
            };
            run.openSigned = [&](const QString& path, QStringList& files, QString& report, QString& error) {
                return connected ? client.OpenSignedFile(path, QString(), 3, files, report, error) : NO_SERVICE_CLIENT;
            };
            // run_ and reviewer_ let Close and CloseWindowsOf, coming from other calls, end the
            // review that is shown.
            run_ = &run;
            reviewer_ = caller;
            // Nobody is shown a review for a caller that has gone.
            const int ended = CallerStillHere() ? core_.Windows().ReviewBatch(run) : int(FRAME_CLOSED);
            run_ = nullptr;
            reviewer_.clear();
            // Close arrived during the review: the batch is dropped only now that the review no
            // longer touches batch_.
            if (closePending_) {
                closePending_ = false;
                frameState_ = FRAME_IDLE;
                batch_.clear();
                resultsLeft_ = 0;
                result = NO_RESULTS;
                return QVariantList{QByteArray(), QString()};
            }
            frameState_ = ended;
            resultsLeft_ = int(std::count_if(batch_.begin(), batch_.end(),
                                             [](const BatchDocument& d) { return d.status == 1; }));
        }
        switch (frameState_) {
        case FRAME_RUNNING: result = FRAME_SHOWN; break;
        case FRAME_FAILED: result = BATCH_FAILED; break;
        case FRAME_SIGNED: break;
        default: result = NO_RESULTS; break;
        }
        if (frameState_ != FRAME_SIGNED) return QVariantList{QByteArray(), QString()};
        // The walk runs from the end, so results come out in reverse write order. With a, b, c
        // signed, Reads give c (MORE_RESULTS, 2 left), then b, then a (LAST_RESULT). A Read after
        // that finds nothing and answers LAST_RESULT with empty outputs.
        for (qsizetype i = batch_.size() - 1; i >= 0; --i) {
            if (batch_[i].status != 1) continue;
            const BatchDocument document = batch_.takeAt(i);
            --resultsLeft_;
            values.lastXmlSigned = document.signedContent;
            values.lastXmlIndex = document.index;
            result = resultsLeft_ > 0 ? MORE_RESULTS : LAST_RESULT;
            return QVariantList{document.signedContent, document.index};
        }
        result = LAST_RESULT;
        return QVariantList{QByteArray(), QString()};
    });
    return {};
}

int VedrixObject::CloseXmlBufferMassiveSign()
{
    Later([this](CallerValues&, int& result) {
        // A review still shown ends first, as closed by the person; the batch is emptied when
        // its pending read returns (answering "no results"), never under the review.
        expected_ = -1;
        result = 0;
        if (frameState_ == FRAME_RUNNING) {
            closePending_ = true;
            // Ending the run makes ReviewBatch return inside the pending Read, which then sees
            // closePending_ and clears the batch.
            if (run_ && run_->end) run_->end();
            return QVariantList{};
        }
        frameState_ = FRAME_IDLE;
        batch_.clear();
        resultsLeft_ = 0;
        return QVariantList{};
    });
    return 0;
}

void VedrixObject::CloseWindowsOf(const QString& caller)
{
    // The review ends as closed by the person: its read answers "no results" to nobody.
    if (run_ && run_->end && caller == reviewer_) run_->end();
}

}  // namespace viewers
