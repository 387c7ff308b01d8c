// The generated PKI has what the tests of the other modules rely on.
#include "testing/TestPki.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

using lumadex::testsupport::SharedTestPki;
using lumadex::testsupport::TestPki;

// Lets X509_free release each loaded certificate when its X509Ptr leaves scope, even when an
// ASSERT returns early.
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Returns null when the file cannot be opened or holds no PEM certificate, and the callers'
// ASSERT_NE turns that into a failure.
X509Ptr LoadCert(const std::string& path)
{
    X509Ptr cert;
    if (BIO* file = BIO_new_file(path.c_str(), "r")) {
        cert.reset(PEM_read_bio_X509(file, nullptr, nullptr, nullptr));
        BIO_free(file);
    }
    return cert;
}

struct Kind {
    const char* name;
    uint32_t keyUsage;
    int validFromDays;  // validity end relative to now: at least
    int validToDays;    // and at most this many days
};

// The expected usage bits and notAfter window for each kind. "expired" must have ended 1 to 365
// days ago, and "expiring" must end within 1 to 29 days.
const std::vector<Kind> KINDS = {
    {"ca", KU_KEY_CERT_SIGN | KU_CRL_SIGN, 365, 365 * 100},
    {"signer", KU_DIGITAL_SIGNATURE, 365, 800},
    {"qualified", KU_NON_REPUDIATION, 365, 800},
    {"encrypt", KU_KEY_ENCIPHERMENT, 365, 800},
    {"expired", KU_DIGITAL_SIGNATURE, -365, -1},
    {"expiring", KU_DIGITAL_SIGNATURE, 1, 29},
};

TEST(TestPki, CertificatesHaveTheirUsageValidityAndIssuer)
{
    const TestPki& pki = SharedTestPki();
    X509Ptr ca = LoadCert(pki.CertPem("ca"));
    ASSERT_NE(ca, nullptr);
    // The CA's public key checks that each certificate is signed by it, the CA's own included.
    EVP_PKEY* caKey = X509_get0_pubkey(ca.get());
    time_t now = time(nullptr);

    for (const Kind& kind : KINDS) {
        X509Ptr cert = LoadCert(pki.CertPem(kind.name));
        ASSERT_NE(cert, nullptr) << kind.name;
        EXPECT_EQ(X509_get_key_usage(cert.get()), kind.keyUsage) << kind.name;
        EXPECT_EQ(X509_verify(cert.get(), caKey), 1) << kind.name;
        EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(ca.get())), 0);

        int days = 0;
        int seconds = 0;
        // A null from-time measures from now to notAfter in whole days plus leftover seconds; only
        // the days are compared.
        ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(cert.get())), 1);
        EXPECT_GE(days, kind.validFromDays) << kind.name;
        EXPECT_LE(days, kind.validToDays) << kind.name;
        // notBefore must already be in the past, so every kind, "expiring" included, is in force
        // now.
        EXPECT_LT(X509_cmp_time(X509_get0_notBefore(cert.get()), &now), 0) << kind.name;
    }
}

TEST(TestPki, KeysAndPkcs12FilesBelongToTheirCertificates)
{
    const TestPki& pki = SharedTestPki();
    // Pairs of certificate kind and PKCS#12 file name; "signer.legacy" is a second file that must
    // carry the signer's certificate.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"signer", "signer"},     {"signer", "signer.legacy"}, {"qualified", "qualified"},
        {"encrypt", "encrypt"},   {"expired", "expired"},      {"expiring", "expiring"},
    };
    for (const auto& [kind, p12Name] : files) {
        X509Ptr cert = LoadCert(pki.CertPem(kind));
        ASSERT_NE(cert, nullptr) << kind;

        BIO* keyFile = BIO_new_file(pki.KeyPem(kind).c_str(), "r");
        ASSERT_NE(keyFile, nullptr) << kind;
        EVP_PKEY* key = PEM_read_bio_PrivateKey(keyFile, nullptr, nullptr, nullptr);
        BIO_free(keyFile);
        ASSERT_NE(key, nullptr) << kind;
        // Returns 1 only when the key matches the certificate's public key.
        EXPECT_EQ(X509_check_private_key(cert.get(), key), 1) << kind;
        EVP_PKEY_free(key);

        BIO* p12File = BIO_new_file(pki.P12(p12Name).c_str(), "rb");
        ASSERT_NE(p12File, nullptr) << p12Name;
        PKCS12* p12 = d2i_PKCS12_bio(p12File, nullptr);
        BIO_free(p12File);
        ASSERT_NE(p12, nullptr) << p12Name;
        EVP_PKEY* p12Key = nullptr;
        X509* p12Cert = nullptr;
        STACK_OF(X509)* chain = nullptr;
        // Each file must open with the shared password and hold the same certificate plus a chain
        // of exactly one certificate.
        EXPECT_EQ(PKCS12_parse(p12, TestPki::PASSWORD, &p12Key, &p12Cert, &chain), 1) << p12Name;
        EXPECT_EQ(X509_cmp(p12Cert, cert.get()), 0) << p12Name;
        EXPECT_EQ(sk_X509_num(chain), 1) << p12Name;
        EVP_PKEY_free(p12Key);
        X509_free(p12Cert);
        sk_X509_pop_free(chain, X509_free);
        PKCS12_free(p12);
    }
}

}  // namespace
