/*
 * Produces repeatable Ed25519 keys and X.509 v3 certificates for tests, plus extra references for
 * records that release what they hold. MakeTestCert derives the key from a seed and fills serial,
 * subject, issuer name and validity from the profile. It then adds extensions through an OpenSSL
 * configuration context and signs with the issuer's key, or with its own key when no issuer is
 * given. Ref and ChainOf only add references, so the caller's X509Ptr and the new holder each
 * release their own.
 */
#include "library/signature/tests/TestCertFactory.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/conf.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

KeyPtr MakeTestKey(uint8_t seed)
{
    unsigned char raw[32];
    // Key bytes are seed * 31 + i, cut to a byte: seed 11 gives 85, 86, 87 and so on. Because 31
    // is odd, each of the 256 seeds starts from a different byte, so two seeds never give the same
    // key.
    for (int i = 0; i < 32; ++i) raw[i] = static_cast<unsigned char>(seed * 31 + i);
    KeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw, sizeof raw));
    // EXPECT rather than ASSERT, because ASSERT can only return from a void function; on failure
    // the null key is still handed back.
    EXPECT_NE(key, nullptr);
    return key;
}

namespace {

void AddExtension(X509* cert, CONF* conf, X509V3_CTX* ctx, const char* name, const char* value)
{
    X509_EXTENSION* ext = X509V3_EXT_nconf(conf, ctx, name, value);
    ASSERT_NE(ext, nullptr) << name << "=" << value;
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

}  // namespace

TestIdentity MakeTestCert(const TestCertProfile& profile, uint8_t keySeed, const TestIdentity* issuer)
{
    TestIdentity made;
    made.key = MakeTestKey(keySeed);
    made.cert.reset(X509_new());
    X509* cert = made.cert.get();
    X509_set_version(cert, 2);

    BIGNUM* serial = nullptr;
    EXPECT_GT(BN_hex2bn(&serial, profile.serialHex.c_str()), 0);
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert));
    BN_free(serial);

    X509_NAME* name = X509_get_subject_name(cert);
    for (const auto& [field, value] : profile.subject) {
        EXPECT_EQ(X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                             reinterpret_cast<const unsigned char*>(value.data()),
                                             static_cast<int>(value.size()), -1, 0),
                  1)
            << field;
    }
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
    EXPECT_EQ(ASN1_TIME_set_string(X509_getm_notBefore(cert), profile.notBefore.c_str()), 1);
    EXPECT_EQ(ASN1_TIME_set_string(X509_getm_notAfter(cert), profile.notAfter.c_str()), 1);
    // The public key has to be in place before the extensions are built, since
    // subjectKeyIdentifier "hash" is computed from it.
    X509_set_pubkey(cert, made.key.get());

    CONF* conf = NCONF_new(nullptr);
    BIO* configText = BIO_new_mem_buf(profile.config.data(), static_cast<int>(profile.config.size()));
    long errorLine = 0;
    EXPECT_EQ(NCONF_load_bio(conf, configText, &errorLine), 1) << "line " << errorLine;
    BIO_free(configText);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer->cert.get() : cert, cert, nullptr, nullptr, 0);
    X509V3_set_nconf(&ctx, conf);
    AddExtension(cert, conf, &ctx, "basicConstraints", profile.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    AddExtension(cert, conf, &ctx, "keyUsage",
                 profile.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,nonRepudiation");
    AddExtension(cert, conf, &ctx, "subjectKeyIdentifier", "hash");
    if (issuer) AddExtension(cert, conf, &ctx, "authorityKeyIdentifier", "keyid:always");
    for (const auto& [extName, value] : profile.extensions)
        AddExtension(cert, conf, &ctx, extName.c_str(), value.c_str());
    NCONF_free(conf);

    EVP_PKEY* signingKey = issuer ? issuer->key.get() : made.key.get();
    // Ed25519 signs the message itself, so no digest is passed.
    EXPECT_GT(X509_sign(cert, signingKey, nullptr), 0);
    return made;
}

X509* Ref(const X509Ptr& cert)
{
    if (cert) X509_up_ref(cert.get());
    return cert.get();
}

STACK_OF(X509)* ChainOf(std::initializer_list<const X509*> certs)
{
    STACK_OF(X509)* chain = sk_X509_new_null();
    for (const X509* cert : certs) {
        // The stack gets one reference per entry, so a certificate listed twice gets two; the
        // pointer is const only in the list.
        X509* copy = const_cast<X509*>(cert);
        X509_up_ref(copy);
        sk_X509_push(chain, copy);
    }
    return chain;
}
