/*
 * Checks how result records for documents, signers and certificate checks are set up and released:
 * how GetResultStatus turns an error and a warning into a status, that new or re-initialised
 * documents hold nothing, and that each release function frees the certificates, chains and CRLs
 * it reaches. Released certificates are counted through an OpenSSL ex_data free callback, so a
 * test that compares Freed with Made shows that nothing it made was left behind. FillSigner gives
 * a signer two counted certificates and a CRL, and the release tests place such signers in
 * countersigners, nested documents and added contents before releasing the top record.
 */
#include "library/signature/ResultTree.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>

namespace {

// Counts the certificates released, through the free hook of an ex_data slot that only the
// certificates of these tests carry.
class CertificateCounter {
public:
    CertificateCounter()
    {
        // Each counter registers its own slot. OpenSSL calls OnFree for every X509 freed while the
        // slot exists, passing whatever that certificate holds in this slot.
        index_ = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_X509, 0, nullptr, nullptr, nullptr, &OnFree);
    }

    X509* NewCert()
    {
        X509* cert = X509_new();
        // The slot points back at this counter, so OnFree knows which count to raise.
        X509_set_ex_data(cert, index_, this);
        ++made_;
        return cert;
    }

    int Made() const { return made_; }
    int Freed() const { return freed_; }

private:
    static void OnFree(void*, void* data, CRYPTO_EX_DATA*, int, long, void*)
    {
        // Certificates not made by this counter's NewCert hold null in the slot and are not
        // counted.
        if (data) ++static_cast<CertificateCounter*>(data)->freed_;
    }

    int index_;
    int made_ = 0;
    int freed_ = 0;
};

struct DocumentDeleter {
    void operator()(ResultDocument* doc) const { DeleteResultDocument(doc); }
};
using DocumentPtr = std::unique_ptr<ResultDocument, DocumentDeleter>;

void FillSigner(SignerResult& signer, CertificateCounter& certs)
{
    signer.certCheck.certificate = certs.NewCert();
    signer.certCheck.chain = sk_X509_new_null();
    sk_X509_push(signer.certCheck.chain, certs.NewCert());
    signer.certCheck.crl = X509_CRL_new();
}

TEST(ResultStatus, ErrorWinsOverWarning)
{
    struct Case {
        int error, warning, status;
    } cases[] = {{0, 0, 0}, {20121, 0, 1}, {0, 22910, 2}, {5, 7, 1}, {-1, 0, 1}, {0, -3, 2}};
    for (const Case& c : cases)
        EXPECT_EQ(GetResultStatus(c.error, c.warning), c.status) << c.error << "/" << c.warning;
}

TEST(ResultDocument, InitialisedDocumentHoldsNothing)
{
    // DocumentDeleter still runs at scope end, after the explicit releases below have emptied the
    // record.
    DocumentPtr doc(NewResultDocument());
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->cadesLevel, 10);
    EXPECT_EQ(doc->kind, RESULT_DOC_DATA);
    EXPECT_EQ(doc->signers.count, 0);
    EXPECT_EQ(doc->contentInfo[0], '\0');
    EXPECT_EQ(doc->nested, nullptr);
    EXPECT_EQ(AddedContentCount(*doc), 0);
    for (const SignerResult& signer : doc->signers.signer) {
        EXPECT_EQ(signer.certCheck.certificate, nullptr);
        EXPECT_EQ(signer.counterSignerCount, 0);
    }
    FreeResultDocument(doc.get());
    FreeResultDocument(doc.get());  // a second release finds nothing left
}

TEST(ResultDocument, InitClearsARecordFullOfGarbage)
{
    auto doc = std::make_unique<ResultDocument>();
    // With every byte set to 0x5A, any field that Init leaves alone reads as nonzero, down to the
    // last slots checked below.
    memset(doc.get(), 0x5A, sizeof *doc);
    InitResultDocument(doc.get());
    EXPECT_EQ(doc->cadesLevel, 10);
    EXPECT_EQ(doc->signers.signer[9].counterSigners[9], nullptr);
    EXPECT_EQ(doc->timeStamp.tsaCheck.certificate, nullptr);
    EXPECT_EQ(doc->decrypt.certCheck.chain, nullptr);
    FreeResultDocument(doc.get());
}

TEST(SignerRelease, ReleasesTwoLevelsOfTenCountersignersWithTheirCertificates)
{
    CertificateCounter certs;
    SignerResult signer{};
    FillSigner(signer, certs);
    signer.counterSignerCount = MAX_COUNTER_SIGNERS;
    for (SignerResult*& counter : signer.counterSigners) {
        counter = NewSignerResult();
        FillSigner(*counter, certs);
        counter->counterSignerCount = MAX_COUNTER_SIGNERS;
        for (SignerResult*& inner : counter->counterSigners) {
            inner = NewSignerResult();
            FillSigner(*inner, certs);
        }
    }
    // Each FillSigner makes two certificates, one as the certificate and one in the chain. The
    // tree holds 1 + 10 + 10×10 = 111 signers, so 222 certificates.
    ASSERT_EQ(certs.Made(), 2 * (1 + 10 + 100));

    FreeSignerResult(&signer);

    EXPECT_EQ(certs.Freed(), certs.Made());
    EXPECT_EQ(signer.counterSignerCount, 0);
    EXPECT_EQ(signer.counterSigners[0], nullptr);
    EXPECT_EQ(signer.certCheck.certificate, nullptr);
    EXPECT_EQ(signer.certCheck.crl, nullptr);
    EXPECT_EQ(signer.certCheck.chain, nullptr);
}

TEST(SignerRelease, ReleasesTheTimeStampAuthorityCopyToo)
{
    CertificateCounter certs;
    SignerResult signer{};
    signer.certCheck.certificate = certs.NewCert();
    signer.tsaCheck.certificate = certs.NewCert();
    signer.timeStampTime = 1700000000;
    FreeSignerResult(&signer);
    EXPECT_EQ(certs.Freed(), 2);
    EXPECT_EQ(signer.tsaCheck.certificate, nullptr);
}

TEST(SignerRelease, CountBeyondTheArrayReleasesOnlyTheArray)
{
    CertificateCounter certs;
    SignerResult signer{};
    signer.counterSignerCount = 50;  // as a damaged record might say
    for (int i = 0; i < 3; ++i) {
        signer.counterSigners[i] = NewSignerResult();
        signer.counterSigners[i]->certCheck.certificate = certs.NewCert();
    }
    FreeSignerResult(&signer);
    // Only the three filled slots hold certificates, so three frees mean the count of 50 did not
    // send the release past the filled slots.
    EXPECT_EQ(certs.Freed(), 3);
}

TEST(DocumentRelease, ReleasesNestedAndAddedDocumentsWithEverythingInThem)
{
    CertificateCounter certs;
    DocumentPtr top(NewResultDocument());
    top->kind = RESULT_DOC_XMLSIGNATURE;
    top->signers.count = 1;
    FillSigner(top->signers.signer[0], certs);
    top->decrypt.certCheck.certificate = certs.NewCert();
    top->timeStamp.tsaCheck.certificate = certs.NewCert();

    ResultDocument* nested = NewResultDocument();
    top->nested = nested;
    nested->signers.count = 1;
    FillSigner(nested->signers.signer[0], certs);
    nested->nested = NewResultDocument();
    nested->nested->timeStamp.tsaCheck.certificate = certs.NewCert();

    for (int i = 0; i < 3; ++i) {
        ResultDocument* added = NewResultDocument();
        added->signers.count = 1;
        FillSigner(added->signers.signer[0], certs);
        ASSERT_TRUE(AppendAddedContent(top.get(), added));
    }
    // Appending keeps order and counts, so valid indexes run from 0 to 2, and 3 and -1 fall
    // outside.
    ASSERT_EQ(AddedContentCount(*top), 3);
    EXPECT_NE(AddedContentAt(*top, 2), nullptr);
    EXPECT_EQ(AddedContentAt(*top, 3), nullptr);
    EXPECT_EQ(AddedContentAt(*top, -1), nullptr);

    // Made is 13 here: 4 on the top document, 2 in its nested document, 1 in that one's nested
    // document, and 2 in each of the three added contents.
    FreeResultDocument(top.get());
    EXPECT_EQ(certs.Freed(), certs.Made());
    EXPECT_EQ(top->nested, nullptr);
    EXPECT_EQ(top->addedContents, nullptr);
}

TEST(CertCheckRelease, ReleasesOnlyWhatIsPresent)
{
    CertificateCounter certs;
    CertCheckResult check{};
    // An empty record and a null pointer are both accepted and change nothing.
    FreeCertCheckResult(&check);
    FreeCertCheckResult(nullptr);
    check.chain = sk_X509_new_null();
    for (int i = 0; i < 3; ++i) sk_X509_push(check.chain, certs.NewCert());
    // The chain's three certificates are freed along with the stack itself, and the pointer is
    // cleared.
    FreeCertCheckResult(&check);
    EXPECT_EQ(certs.Freed(), 3);
    EXPECT_EQ(check.chain, nullptr);
}

}  // namespace
