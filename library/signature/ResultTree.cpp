/*
 * Builds, releases and reads the verification result tree. Records come from NewResultDocument and
 * NewSignerResult, are filled by the checking operation, and are taken apart by the Free
 * functions. Nested documents, added contents and countersigners are freed from explicit work
 * lists: each record has what it owns queued or released, then is deleted. Freed pointers and
 * counts are set to null or zero, so freeing the same record again finds nothing. The Clear
 * functions only zero a record, so they belong on records that own nothing yet.
 */
#include "library/signature/ResultTree.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace {

int UsedCounterSigners(const SignerResult& signer)
{
    // The count is read from the record, so it is clamped to the fixed array: a count of 12 visits
    // 10 slots, and -1 visits none.
    return std::clamp(signer.counterSignerCount, 0, MAX_COUNTER_SIGNERS);
}

// Countersigners nest without a limit of their own and a document's levels come from the input,
// so the tree is taken apart with a work list instead of recursion: a hostile envelope cannot
// exhaust the stack while its results are being released.
void ReleaseSigner(SignerResult* signer, std::vector<SignerResult*>& pending)
{
    FreeCertCheckResult(&signer->certCheck);
    FreeCertCheckResult(&signer->tsaCheck);
    for (int i = 0; i < UsedCounterSigners(*signer); ++i) {
        // Each countersigner is queued and its slot nulled, so the parent never keeps a pointer to
        // a record the caller is about to delete.
        if (signer->counterSigners[i]) pending.push_back(signer->counterSigners[i]);
        signer->counterSigners[i] = nullptr;
    }
}

void ReleaseDocumentOwnData(ResultDocument* doc, std::vector<ResultDocument*>& pending)
{
    // Children are only queued here; the caller deletes each one after releasing its own data, so
    // grandchildren join the list before their parent goes.
    if (doc->nested) pending.push_back(doc->nested);
    doc->nested = nullptr;
    if (doc->addedContents) {
        for (int i = 0; i < sk_ResultDocument_num(doc->addedContents); ++i) {
            if (ResultDocument* added = sk_ResultDocument_value(doc->addedContents, i)) pending.push_back(added);
        }
        // Only the stack itself is freed; the documents it held live on in pending until they are
        // deleted.
        sk_ResultDocument_free(doc->addedContents);
        doc->addedContents = nullptr;
    }
    FreeDecryptResult(&doc->decrypt);
    FreeSignersResult(&doc->signers);
    FreeTimeStampResult(&doc->timeStamp);
}

}  // namespace

void InitResultDocument(ResultDocument* doc)
{
    if (!doc) return;
    doc->kind = RESULT_DOC_DATA;
    doc->xmlKind = 0;
    doc->contentLength = 0;
    doc->errorCode = 0;
    doc->warningCode = 0;
    doc->cadesLevel = 10;
    doc->contentInfo[0] = '\0';
    // These zero with memset and free nothing, so initialising a document that already owns
    // records loses them.
    ClearSignersResult(&doc->signers);
    ClearDecryptResult(&doc->decrypt);
    ClearTimeStampResult(&doc->timeStamp);
    doc->nested = nullptr;
    doc->addedContents = nullptr;
}

void FreeResultDocument(ResultDocument* doc)
{
    if (!doc) return;
    std::vector<ResultDocument*> pending;
    // The top document is released but not deleted, since it may live anywhere; only the queued
    // records came from new.
    ReleaseDocumentOwnData(doc, pending);
    while (!pending.empty()) {
        ResultDocument* below = pending.back();
        pending.pop_back();
        ReleaseDocumentOwnData(below, pending);
        delete below;
    }
}

void FreeSignersResult(SignersResult* signers)
{
    if (!signers) return;
    for (SignerResult& signer : signers->signer) FreeSignerResult(&signer);
}

void FreeSignerResult(SignerResult* signer)
{
    if (!signer) return;
    std::vector<SignerResult*> pending;
    ReleaseSigner(signer, pending);
    // The slots were already nulled by ReleaseSigner, and a zero count makes a later free of this
    // record visit none.
    signer->counterSignerCount = 0;
    while (!pending.empty()) {
        SignerResult* counter = pending.back();
        pending.pop_back();
        ReleaseSigner(counter, pending);
        delete counter;
    }
}

void FreeDecryptResult(DecryptResult* decrypt)
{
    if (decrypt) FreeCertCheckResult(&decrypt->certCheck);
}

void FreeTimeStampResult(TimeStampResult* timeStamp)
{
    if (timeStamp) FreeCertCheckResult(&timeStamp->tsaCheck);
}

void FreeCertCheckResult(CertCheckResult* check)
{
    if (!check) return;
    if (check->chain) sk_X509_pop_free(check->chain, X509_free);
    check->chain = nullptr;
    X509_free(check->certificate);
    check->certificate = nullptr;
    X509_CRL_free(check->crl);
    check->crl = nullptr;
}

void ClearSignersResult(SignersResult* signers)
{
    if (signers) memset(signers, 0, sizeof *signers);
}

void ClearDecryptResult(DecryptResult* decrypt)
{
    if (decrypt) memset(decrypt, 0, sizeof *decrypt);
}

void ClearTimeStampResult(TimeStampResult* timeStamp)
{
    if (timeStamp) memset(timeStamp, 0, sizeof *timeStamp);
}

int GetResultStatus(int errorCode, int warningCode)
{
    if (errorCode != 0) return RESULT_STATUS_ERROR;
    if (warningCode != 0) return RESULT_STATUS_WARNING;
    return RESULT_STATUS_OK;
}

ResultDocument* NewResultDocument()
{
    // A failed nothrow new gives null, which InitResultDocument ignores, so null reaches the
    // caller.
    ResultDocument* doc = new (std::nothrow) ResultDocument();
    InitResultDocument(doc);
    return doc;
}

void DeleteResultDocument(ResultDocument* doc)
{
    FreeResultDocument(doc);
    delete doc;
}

SignerResult* NewSignerResult()
{
    return new (std::nothrow) SignerResult();
}

void DeleteSignerResult(SignerResult* signer)
{
    FreeSignerResult(signer);
    delete signer;
}

bool AppendAddedContent(ResultDocument* parent, ResultDocument* doc)
{
    if (!parent || !doc) return false;
    if (!parent->addedContents) parent->addedContents = sk_ResultDocument_new_null();
    // The push returns the new count, so anything above 0 means it succeeded. On failure, a stack
    // just made here stays on parent, empty, and is freed with it.
    return parent->addedContents && sk_ResultDocument_push(parent->addedContents, doc) > 0;
}

int AddedContentCount(const ResultDocument& doc)
{
    return doc.addedContents ? sk_ResultDocument_num(doc.addedContents) : 0;
}

const ResultDocument* AddedContentAt(const ResultDocument& doc, int index)
{
    // Out-of-range indexes, and a document without added contents, give null.
    if (index < 0 || index >= AddedContentCount(doc)) return nullptr;
    return sk_ResultDocument_value(doc.addedContents, index);
}
