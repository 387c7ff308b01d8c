/*
 * Builds and loads the certificates and keys used by the signature tests through OpenSSL. MakeCert
 * fills in a v3 certificate with a serial, names, a validity running from one day back to a year
 * ahead and the shared P-256 fixture key. It then adds the [ext] section of a configuration text
 * and signs the certificate with that same key, so every fixture certificate is signed by one key
 * whatever its issuer. LoadPkiKey reads a PEM key of the shared test PKI, and CertDer gives a
 * certificate's encoding. Failures are reported as non-fatal test failures with the drained
 * OpenSSL error queue, and a null result is returned.
 */
#include "SignatureFixtures.h"

#include "testing/TestPki.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace {

// The static local is created on the first call and lives until the program ends, so every
// certificate carries, and is signed with, this one key.
EVP_PKEY* FixtureKey()
{
    // One key for the whole binary: generating one per certificate would only cost time.
    static PkeyPtr key(EVP_EC_gen("P-256"));
    return key.get();
}

// Pops each queued error of the calling thread, one per line, so later messages do not repeat
// stale errors; gives an empty string when the queue is empty.
std::string OpenSslErrors()
{
    std::string text;
    for (unsigned long e; (e = ERR_get_error()) != 0;) {
        char line[256];
        ERR_error_string_n(e, line, sizeof line);
        text += line;
        text += '\n';
    }
    return text;
}

}  // namespace

PkeyPtr LoadPkiKey(const std::string& kind)
{
    const std::string path = lumadex::testsupport::SharedTestPki().KeyPem(kind);
    PkeyPtr key;
    if (BIO* file = BIO_new_file(path.c_str(), "r")) {
        key.reset(PEM_read_bio_PrivateKey(file, nullptr, nullptr, nullptr));
        BIO_free(file);
    }
    // A missing file or an unreadable PEM only marks the test failed; the null key is still
    // returned, so callers must check it.
    EXPECT_NE(key, nullptr) << path;
    return key;
}

X509NamePtr FixtureName(const std::string& commonName)
{
    return MakeName({{"O", V_ASN1_UTF8STRING, "Lumadex Fixture"}, {"CN", V_ASN1_UTF8STRING, commonName}});
}

X509Ptr MakeCert(const X509_NAME* subject, const X509* issuer, const std::string& extensionConfig,
                 const std::string& serialHex, const X509_NAME* issuerName)
{
    // Precedence: an explicit issuerName, else the issuer's subject, else the subject itself
    // (self-issued).
    if (issuerName == nullptr)
        issuerName = issuer ? X509_get_subject_name(issuer) : subject;
    X509Ptr cert(X509_new());
    BIGNUM* serial = nullptr;
    // The steps short-circuit, so the first failure skips the rest. Version 2 encodes X.509 v3.
    // BN_hex2bn returns the digits parsed, e.g. 2 for "01" and 0 for an empty string. Validity is
    // 86400 s before now to 365 days after.
    bool made = BN_hex2bn(&serial, serialHex.c_str()) > 0 && cert != nullptr && X509_set_version(cert.get(), 2) &&
                BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) != nullptr &&
                X509_set_subject_name(cert.get(), subject) &&
                X509_set_issuer_name(cert.get(), issuerName) &&
                X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400) &&
                X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400 * 365) &&
                X509_set_pubkey(cert.get(), FixtureKey());
    BN_free(serial);
    EXPECT_TRUE(made) << OpenSslErrors();
    if (!made)
        return nullptr;

    CONF* conf = NCONF_new(nullptr);
    BIO* text = BIO_new_mem_buf(extensionConfig.data(), static_cast<int>(extensionConfig.size()));
    long errorLine = -1;
    bool loaded = NCONF_load_bio(conf, text, &errorLine) > 0;
    BIO_free(text);
    bool added = false;
    if (loaded) {
        X509V3_CTX ctx;
        // The issuer certificate, or the certificate itself when self-issued, is what issuer-based
        // extensions such as authority key identifiers are taken from.
        X509V3_set_ctx(&ctx, issuer ? const_cast<X509*>(issuer) : cert.get(), cert.get(), nullptr, nullptr, 0);
        X509V3_set_nconf(&ctx, conf);
        added = X509V3_EXT_add_nconf(conf, &ctx, "ext", cert.get()) == 1;
    }
    NCONF_free(conf);
    EXPECT_TRUE(loaded) << "configuration line " << errorLine << "\n" << extensionConfig;
    EXPECT_TRUE(added) << OpenSslErrors() << extensionConfig;
    if (!loaded || !added)
        return nullptr;
    // Signing comes last so that the signature covers the extensions just added.
    EXPECT_GT(X509_sign(cert.get(), FixtureKey(), EVP_sha256()), 0) << OpenSslErrors();
    return cert;
}

std::string CertDer(const X509* cert)
{
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    // A failed encoding (length of zero or less) yields an empty string instead of reading from a
    // null buffer.
    std::string bytes(length > 0 ? reinterpret_cast<const char*>(der) : "", length > 0 ? length : 0);
    OPENSSL_free(der);
    return bytes;
}
