/*
 * Tests comparison and lookup of certificates by issuer name and serial number, and the MD5, SHA-1
 * and RIPEMD-160 fingerprint texts. Certificates come from the shared test PKI. Fingerprints are
 * checked against what the openssl command-line tool prints for the same PEM file, run through
 * RunTool. The low-level RIPEMD-160 fallback is checked on its own with a fixed input and digest.
 */
#include "engines/common/CertUtil.h"
#include "engines/common/LegacyRipemd160.h"

#include "TestCerts.h"
#include "testing/TestPki.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Pops each certificate with X509_free and then frees the stack, so an X509StackPtr owns the
// certificates pushed into it.
struct X509StackFree {
    void operator()(STACK_OF(X509) * certs) const { sk_X509_pop_free(certs, X509_free); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;

struct IntegerFree {
    void operator()(ASN1_INTEGER* value) const { ASN1_INTEGER_free(value); }
};
using IntegerPtr = std::unique_ptr<ASN1_INTEGER, IntegerFree>;

// ASN1_INTEGER_set stores the magnitude and marks a negative value by its type, which the
// negative-serial case depends on.
IntegerPtr Serial(long value)
{
    IntegerPtr serial(ASN1_INTEGER_new());
    ASN1_INTEGER_set(serial.get(), value);
    return serial;
}

// The test CA's subject values with O, OU and CN as UTF8String. It shows that matching goes by
// name content, not by the string type the bytes were stored in.
X509NamePtr CaNameInUtf8()
{
    return MakeName({{"C", V_ASN1_PRINTABLESTRING, "IT"},
                     {"O", V_ASN1_UTF8STRING, "Lumadex Test"},
                     {"OU", V_ASN1_UTF8STRING, "Certification Service"},
                     {"CN", V_ASN1_UTF8STRING, "Lumadex Test CA"}});
}

X509StackPtr AllPkiCerts()
{
    X509StackPtr certs(sk_X509_new_null());
    // Pushed in PkiCertKinds order, so index i of the stack names kind i in failure messages;
    // release passes each certificate to the stack.
    for (const std::string& kind : PkiCertKinds())
        sk_X509_push(certs.get(), LoadPkiCert(kind).release());
    return certs;
}

TEST(CompareIssuerSerial, ComparesSerialThenIssuer)
{
    X509Ptr signer = LoadPkiCert("signer");
    X509Ptr qualified = LoadPkiCert("qualified");
    ASSERT_NE(signer, nullptr);
    ASSERT_NE(qualified, nullptr);

    EXPECT_EQ(CompareIssuerSerial(signer.get(), signer.get()), 0);
    // Serials 1001 and 1002 under the same issuer.
    EXPECT_LT(CompareIssuerSerial(signer.get(), qualified.get()), 0);
    EXPECT_GT(CompareIssuerSerial(qualified.get(), signer.get()), 0);

    // The issuer re-encoded in UTF8String is still the same issuer.
    X509Ptr reencoded(X509_dup(signer.get()));
    ASSERT_EQ(X509_set_issuer_name(reencoded.get(), CaNameInUtf8().get()), 1);
    EXPECT_EQ(CompareIssuerSerial(signer.get(), reencoded.get()), 0);

    X509Ptr otherIssuer(X509_dup(signer.get()));
    // The issuer is replaced by the signer's own subject while the serial stays, so only the
    // issuer part of the comparison can tell them apart.
    ASSERT_EQ(X509_set_issuer_name(otherIssuer.get(), X509_get_subject_name(signer.get())), 1);
    EXPECT_NE(CompareIssuerSerial(signer.get(), otherIssuer.get()), 0);

    // -0x1001 has the bytes of 0x1001 and differs only in its type.
    X509Ptr negative(X509_dup(signer.get()));
    ASSERT_EQ(X509_set_serialNumber(negative.get(), Serial(-0x1001).get()), 1);
    EXPECT_NE(CompareIssuerSerial(signer.get(), negative.get()), 0);
}

TEST(FindCertByIssuerSerial, FindsEachCertificateOfTheList)
{
    X509StackPtr certs = AllPkiCerts();
    ASSERT_EQ(sk_X509_num(certs.get()), static_cast<int>(PkiCertKinds().size()));
    for (int i = 0; i < sk_X509_num(certs.get()); ++i) {
        X509* cert = sk_X509_value(certs.get(), i);
        // Must return the very pointer, not just an equal certificate, so no two test certificates
        // may share issuer and serial.
        EXPECT_EQ(FindCertByIssuerSerial(certs.get(), X509_get_issuer_name(cert), X509_get0_serialNumber(cert)), cert)
            << PkiCertKinds()[i];
    }

    X509NamePtr utf8Issuer = CaNameInUtf8();
    // Serial 0x1002 under the UTF8String form of the CA name still finds the stored certificate.
    X509* found = FindCertByIssuerSerial(certs.get(), utf8Issuer.get(), Serial(0x1002).get());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(found)), 0x1002);

    // An unknown serial, the right serial under another issuer, and a null stack all give nullptr.
    EXPECT_EQ(FindCertByIssuerSerial(certs.get(), utf8Issuer.get(), Serial(0x9999).get()), nullptr);
    X509Ptr signer = LoadPkiCert("signer");
    EXPECT_EQ(FindCertByIssuerSerial(certs.get(), X509_get_subject_name(signer.get()), Serial(0x1002).get()), nullptr);
    EXPECT_EQ(FindCertByIssuerSerial(nullptr, utf8Issuer.get(), Serial(0x1002).get()), nullptr);
}

// The fingerprint as "openssl x509 -fingerprint" prints it, colons removed.
std::string OpenSslFingerprint(const std::string& certPath, const char* digest)
{
    std::vector<std::string> command = {"openssl", "x509",        "-in", certPath, "-noout",
                                        "-fingerprint", std::string("-") + digest};
    int status = -1;
    std::string output = lumadex::testsupport::RunTool(command, &status);
    // A non-zero exit is retried once with the default and legacy providers loaded.
    if (status != 0) {
        // OpenSSL 3.0 before 3.0.7 has RIPEMD-160 only in the legacy provider.
        command.insert(command.end(), {"-provider", "default", "-provider", "legacy"});
        output = lumadex::testsupport::RunTool(command, &status);
    }
    EXPECT_EQ(status, 0) << digest << " " << certPath;
    // The tool prints "<digest> Fingerprint=AA:BB:..." and a newline. Everything after '=' is kept
    // and the colons and newline are removed, leaving upper-case hex that compares directly with
    // CertFingerprints' output.
    std::string hex = output.substr(output.find('=') + 1);
    hex.erase(std::remove_if(hex.begin(), hex.end(), [](char c) { return c == ':' || c == '\n'; }), hex.end());
    return hex;
}

TEST(CertFingerprints, MatchTheOpenSslCommandLine)
{
    const auto& pki = lumadex::testsupport::SharedTestPki();
    for (const std::string& kind : PkiCertKinds()) {
        X509Ptr cert = LoadPkiCert(kind);
        ASSERT_NE(cert, nullptr);
        char md5[FINGERPRINT_TEXT_SIZE];
        char sha1[FINGERPRINT_TEXT_SIZE];
        char ripemd160[FINGERPRINT_TEXT_SIZE];
        ASSERT_TRUE(CertFingerprints(cert.get(), md5, sha1, ripemd160)) << kind;
        // 32 hex digits for MD5's 16 bytes.
        EXPECT_EQ(std::strlen(md5), 32u);
        EXPECT_EQ(md5, OpenSslFingerprint(pki.CertPem(kind), "md5")) << kind;
        EXPECT_EQ(sha1, OpenSslFingerprint(pki.CertPem(kind), "sha1")) << kind;
        EXPECT_EQ(ripemd160, OpenSslFingerprint(pki.CertPem(kind), "ripemd160")) << kind;
    }
}

TEST(CertFingerprints, EmptiesEveryOutputAndSkipsMissingOnes)
{
    // Pre-filled so the test can show that a null certificate empties every output rather than
    // leaving it alone.
    char md5[FINGERPRINT_TEXT_SIZE] = "old";
    char sha1[FINGERPRINT_TEXT_SIZE] = "old";
    char ripemd160[FINGERPRINT_TEXT_SIZE] = "old";
    EXPECT_FALSE(CertFingerprints(nullptr, md5, sha1, ripemd160));
    EXPECT_STREQ(md5, "");
    EXPECT_STREQ(sha1, "");
    EXPECT_STREQ(ripemd160, "");

    X509Ptr cert = LoadPkiCert("ca");
    ASSERT_NE(cert, nullptr);
    // A null output is skipped, and SHA-1's 20 bytes give 40 hex digits.
    EXPECT_TRUE(CertFingerprints(cert.get(), nullptr, sha1, nullptr));
    EXPECT_EQ(std::strlen(sha1), 40u);
}

TEST(CertFingerprints, LowLevelRipemd160FallbackGivesTheStandardDigest)
{
    const std::string abc = "abc";
    unsigned char digest[20];
    // "abc" has a widely known RIPEMD-160 digest, so this checks the fallback apart from OpenSSL's
    // providers.
    ASSERT_TRUE(LegacyRipemd160(reinterpret_cast<const unsigned char*>(abc.data()), abc.size(), digest));
    char hex[41];
    BinToHex(hex, digest, sizeof digest);
    EXPECT_STREQ(hex, "8EB208F7E05D987A9B044A8E98C6B087F15A0BFC");
}

}  // namespace
