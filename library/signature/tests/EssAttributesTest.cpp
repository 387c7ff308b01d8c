/*
 * Tests the library's ESS signing-certificate functions: building certificate ids and
 * signing-certificate attributes, adding them to a signed-attribute list, and checking such a list
 * against a signer's certificate. The fixture loads the test PKI's certificates once per test, and
 * its helpers encode structures into attributes and lists, so any case can tamper with a structure
 * before it is encoded. The attributes the library writes are compared byte for byte with what
 * `openssl cms -sign -cades` writes. A parameterised table fixes the code, version and digest that
 * the check answers for each kind of list, and with it the order in which the check's rules apply.
 * Signatures made through PKCS7 and CMS with the library's signer helpers are then verified by
 * openssl.
 */
#include "library/signature/EssAttributes.h"

#include "SignatureFixtures.h"
#include "testing/Files.h"
#include "testing/TempDir.h"
#include "testing/TestPki.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using lumadex::testsupport::ReadFile;
using lumadex::testsupport::RunTool;
using lumadex::testsupport::SharedTestPki;

// Frees each attribute and then the stack, so a list owns every attribute pushed onto it,
// including those that ListOf and AttributeOf create.
struct AttributesFree {
    void operator()(STACK_OF(X509_ATTRIBUTE)* list) const { sk_X509_ATTRIBUTE_pop_free(list, X509_ATTRIBUTE_free); }
};
using AttributesPtr = std::unique_ptr<STACK_OF(X509_ATTRIBUTE), AttributesFree>;
struct SigningCertFree {
    void operator()(QV_ESS_SIGNING_CERTV2* sc) const { QV_ESS_SIGNING_CERTV2_free(sc); }
};
using SigningCertPtr = std::unique_ptr<QV_ESS_SIGNING_CERTV2, SigningCertFree>;
struct CertIdFree {
    void operator()(QV_ESS_CERT_IDV2* id) const { QV_ESS_CERT_IDV2_free(id); }
};
using CertIdPtr = std::unique_ptr<QV_ESS_CERT_IDV2, CertIdFree>;
struct Pkcs7Free {
    void operator()(PKCS7* p7) const { PKCS7_free(p7); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;

// Short names for the two attribute types: the first-version signingCertificate and
// signingCertificateV2.
constexpr int V1 = NID_id_smime_aa_signingCertificate;
constexpr int V2 = NID_id_smime_aa_signingCertificateV2;

// i2d allocates the buffer because der starts null; a failed encoding (length of 0 or less) yields
// an empty string rather than reading from a null pointer.
std::string Der(const X509_ATTRIBUTE* attribute)
{
    unsigned char* der = nullptr;
    const int length = i2d_X509_ATTRIBUTE(const_cast<X509_ATTRIBUTE*>(attribute), &der);
    std::string bytes(length > 0 ? reinterpret_cast<const char*>(der) : "", length > 0 ? length : 0);
    OPENSSL_free(der);
    return bytes;
}

// The content octets only, without tag or length, as stored in a certificate id's hash.
std::string Bytes(const ASN1_STRING* s)
{
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
}

// Digest of the whole DER certificate, the value a certificate id's hash must hold; a failed
// digest marks the test failed and returns what the buffer holds up to length, here 0 bytes.
std::string CertDigest(const X509* cert, const EVP_MD* md)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EXPECT_TRUE(X509_digest(cert, md, digest, &length));
    return std::string(reinterpret_cast<const char*>(digest), length);
}

// An attribute of the given type whose value is the structure's DER as a SEQUENCE.
X509_ATTRIBUTE* AttributeOf(int nid, const QV_ESS_SIGNING_CERTV2* sc)
{
    // set0 hands the encoded buffer to value without copying it. Because it always encodes the V2
    // structure, a V1 attribute made here carries V2 bytes; the table uses this to give the first
    // version a sha256 hash.
    unsigned char* der = nullptr;
    const int length = i2d_QV_ESS_SIGNING_CERTV2(sc, &der);
    ASN1_STRING* value = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
    ASN1_STRING_set0(value, der, length);
    return X509_ATTRIBUTE_create(nid, V_ASN1_SEQUENCE, value);
}

// The case table below builds its attribute lists through the fixture, so its helpers are public.
class EssTest : public ::testing::Test {
public:
    // "encrypt" stands for a certificate other than the signer's; a failed load stops the test
    // before any case runs.
    void SetUp() override
    {
        signer = LoadPkiCert("signer");
        signerKey = LoadPkiKey("signer");
        ca = LoadPkiCert("ca");
        other = LoadPkiCert("encrypt");
        ASSERT_TRUE(signer && signerKey && ca && other);
    }

    // With no certificate given it describes the signer, with no extra chain; issuerSerial 0
    // leaves out the issuer and serial (see the bare id below). Only EXPECT is used, so a caller
    // may receive null.
    SigningCertPtr Built(int digestNid, int issuerSerial = 1, const X509* cert = nullptr)
    {
        SigningCertPtr sc(EssCreateSigningCert(cert ? cert : signer.get(), nullptr, issuerSerial, digestNid));
        EXPECT_NE(sc, nullptr);
        return sc;
    }

    // The signer's own id comes first; there is no bounds check, so sc must hold at least one id.
    QV_ESS_CERT_IDV2* FirstId(QV_ESS_SIGNING_CERTV2* sc) { return sk_QV_ESS_CERT_IDV2_value(sc->cert_ids, 0); }

    // A list holding a contentType attribute and then the given attributes, in order.
    static AttributesPtr ListOf(std::vector<X509_ATTRIBUTE*> attributes)
    {
        // The contentType entry keeps the signing-certificate attribute off index 0, so the check
        // must search the list. The list takes ownership of the attributes it is given.
        AttributesPtr list(sk_X509_ATTRIBUTE_new_null());
        ASN1_OBJECT* data = OBJ_nid2obj(NID_pkcs7_data);
        sk_X509_ATTRIBUTE_push(list.get(), X509_ATTRIBUTE_create(NID_pkcs9_contentType, V_ASN1_OBJECT, data));
        for (X509_ATTRIBUTE* attribute : attributes)
            sk_X509_ATTRIBUTE_push(list.get(), attribute);
        return list;
    }

    // The attribute holds its own encoding of sc, so changes to sc after this call do not reach
    // it; sc stays owned by the caller.
    AttributesPtr ListWith(int nid, const SigningCertPtr& sc) { return ListOf({AttributeOf(nid, sc.get())}); }

    // The DER that `openssl cms -sign -cades` writes with the given digest.
    std::string OpenSslCadesSignature(const std::string& digest)
    {
        // The temporary folder is removed when it goes out of scope, after the output has been
        // read into memory. -nodetach embeds the content, and -binary stops line-ending
        // conversion.
        TempDir dir;
        const std::string data = dir / "data.txt";
        const std::string out = dir / "signed.der";
        std::ofstream(data) << "Contenuto";
        const auto& pki = SharedTestPki();
        int status = -1;
        RunTool({"openssl", "cms", "-sign", "-cades", "-md", digest, "-binary", "-nodetach", "-in", data, "-signer",
                 pki.CertPem("signer"), "-inkey", pki.KeyPem("signer"), "-outform", "DER", "-out", out},
                &status);
        EXPECT_EQ(status, 0);
        return ReadFile(out);
    }

    X509Ptr signer;
    PkeyPtr signerKey;
    X509Ptr ca;
    X509Ptr other;
};

// With sha1, openssl writes the first-version attribute, which the check accepts with a warning
// code; with sha256 it writes the V2 attribute, which the check accepts with 0.
TEST_F(EssTest, AttributesEqualWhatOpenSslCadesWrites)
{
    struct Case {
        const char* digest;
        int digestNid;
        int attributeNid;
        int expectedCode;
        int expectedVersion;
    } cases[] = {
        {"sha1", NID_sha1, V1, ESS_WARN_VERSION1, 1},
        {"sha256", NID_sha256, V2, 0, 2},
    };
    for (const Case& c : cases) {
        const std::string der = OpenSslCadesSignature(c.digest);
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
        // The CMS signedData DER is read as PKCS7, which gives direct access to the signer's
        // auth_attr stack.
        Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
        ASSERT_NE(p7, nullptr) << c.digest;
        PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
        ASSERT_NE(si, nullptr);
        // A last position of -1 searches from the start; a negative answer means openssl wrote no
        // attribute of that type.
        const int at = X509at_get_attr_by_NID(si->auth_attr, c.attributeNid, -1);
        ASSERT_GE(at, 0) << c.digest;

        // Built with issuerSerial and no chain, so byte equality requires openssl's attribute to
        // hold exactly one id, with issuer and serial.
        X509_ATTRIBUTE* ours = EssCreateSigningCertAttribute(signer.get(), nullptr, 1, c.digestNid);
        ASSERT_NE(ours, nullptr);
        EXPECT_EQ(Der(ours), Der(X509at_get_attr(si->auth_attr, at))) << c.digest;
        X509_ATTRIBUTE_free(ours);

        // The -1 starting values show whether the check wrote its outputs at all.
        int version = -1;
        int digestNid = -1;
        EXPECT_EQ(EssCheckSigningCertificate(si->auth_attr, signer.get(), &version, &digestNid), c.expectedCode);
        EXPECT_EQ(version, c.expectedVersion);
        EXPECT_EQ(digestNid, c.digestNid);
    }
}

// sha1 and sha256 ids carry no algorithm identifier, while sha384 and sha512 name theirs with NULL
// parameters; every id's hash is the certificate's digest.
TEST_F(EssTest, CertIdNamesItsDigestOnlyWhenNotImplied)
{
    struct Case {
        int digestNid;
        const EVP_MD* md;
        bool algorithmWritten;
    } cases[] = {
        {NID_sha1, EVP_sha1(), false},
        {NID_sha256, EVP_sha256(), false},
        {NID_sha384, EVP_sha384(), true},
        {NID_sha512, EVP_sha512(), true},
    };
    for (const Case& c : cases) {
        CertIdPtr id(EssCreateCertId(signer.get(), 1, c.digestNid));
        ASSERT_NE(id, nullptr) << c.digestNid;
        EXPECT_EQ(Bytes(id->hash), CertDigest(signer.get(), c.md));
        // ASSERT, so the algorithm's fields are read only when the identifier is present.
        ASSERT_EQ(id->algorithmIdentifier != nullptr, c.algorithmWritten) << c.digestNid;
        if (c.algorithmWritten) {
            const ASN1_OBJECT* oid = nullptr;
            int parameterType = -1;
            X509_ALGOR_get0(&oid, &parameterType, nullptr, id->algorithmIdentifier);
            EXPECT_EQ(OBJ_obj2nid(oid), c.digestNid);
            EXPECT_EQ(parameterType, V_ASN1_NULL);
        }

        // The issuerSerial holds exactly one directoryName, equal to the certificate's issuer,
        // together with the certificate's serial.
        ASSERT_NE(id->issuer_serial, nullptr);
        ASSERT_EQ(sk_GENERAL_NAME_num(id->issuer_serial->issuer), 1);
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(id->issuer_serial->issuer, 0);
        ASSERT_EQ(name->type, GEN_DIRNAME);
        EXPECT_EQ(X509_NAME_cmp(name->d.directoryName, X509_get_issuer_name(signer.get())), 0);
        EXPECT_EQ(ASN1_INTEGER_cmp(id->issuer_serial->serial, X509_get0_serialNumber(signer.get())), 0);
    }

    // issuerSerial 0 leaves the field null. An undefined nid, a nid that is no digest, or a null
    // certificate each return null.
    CertIdPtr bare(EssCreateCertId(signer.get(), 0, NID_sha256));
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->issuer_serial, nullptr);
    EXPECT_EQ(EssCreateCertId(signer.get(), 1, NID_undef), nullptr);
    EXPECT_EQ(EssCreateCertId(signer.get(), 1, NID_pkcs7_data), nullptr);
    EXPECT_EQ(EssCreateCertId(nullptr, 1, NID_sha256), nullptr);
}

// A one-entry chain holding the CA gives two ids, the signer's first and the CA's second, both
// sha1 hashes. sk_X509_free releases only the stack, so ca stays owned by the fixture.
TEST_F(EssTest, VersionOneAttributeIsARealSigningCertificate)
{
    STACK_OF(X509)* chain = sk_X509_new_null();
    sk_X509_push(chain, ca.get());
    X509_ATTRIBUTE* attribute = EssCreateSigningCertAttribute(signer.get(), chain, 1, NID_sha1);
    sk_X509_free(chain);
    ASSERT_NE(attribute, nullptr);
    EXPECT_EQ(OBJ_obj2nid(X509_ATTRIBUTE_get0_object(attribute)), V1);
    ASSERT_EQ(X509_ATTRIBUTE_count(attribute), 1);

    // The same bytes read as an RFC 2634 SigningCertificate and written again.
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
    ASSERT_EQ(value->type, V_ASN1_SEQUENCE);
    const std::string der = Bytes(value->value.sequence);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    QV_ESS_SIGNING_CERT* v1 = d2i_QV_ESS_SIGNING_CERT(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(v1, nullptr);
    ASSERT_EQ(sk_QV_ESS_CERT_ID_num(v1->cert_ids), 2);
    EXPECT_EQ(Bytes(sk_QV_ESS_CERT_ID_value(v1->cert_ids, 0)->hash), CertDigest(signer.get(), EVP_sha1()));
    EXPECT_EQ(Bytes(sk_QV_ESS_CERT_ID_value(v1->cert_ids, 1)->hash), CertDigest(ca.get(), EVP_sha1()));
    EXPECT_EQ(v1->policy_info, nullptr);
    unsigned char* again = nullptr;
    const int length = i2d_QV_ESS_SIGNING_CERT(v1, &again);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(again), length), der);
    OPENSSL_free(again);
    QV_ESS_SIGNING_CERT_free(v1);
    X509_ATTRIBUTE_free(attribute);
}

// Given a null list pointer, the add call creates the list and hands it back; owned frees it.
TEST_F(EssTest, AddingReplacesInPlaceOrAppends)
{
    STACK_OF(X509_ATTRIBUTE)* created = nullptr;
    ASSERT_EQ(EssAddSigningCertificate(&created, signer.get(), nullptr, 1, NID_sha256), 1);
    AttributesPtr owned(created);
    ASSERT_EQ(sk_X509_ATTRIBUTE_num(created), 1);
    EXPECT_EQ(EssCheckSigningCertificate(created, signer.get(), nullptr, nullptr), 0);

    // An old attribute for another certificate, between two others, is replaced where it stood.
    SigningCertPtr stale = Built(NID_sha256, 1, other.get());
    // The list is contentType, a V2 attribute for the other certificate, then contentType again,
    // so the stale attribute sits at index 1. The check first answers ESS_ERR_HASH, because the
    // hash is the other certificate's.
    AttributesPtr list = ListOf({AttributeOf(V2, stale.get())});
    ASN1_OBJECT* data = OBJ_nid2obj(NID_pkcs7_data);
    sk_X509_ATTRIBUTE_push(list.get(), X509_ATTRIBUTE_create(NID_pkcs9_contentType, V_ASN1_OBJECT, data));
    ASSERT_EQ(EssCheckSigningCertificate(list.get(), signer.get(), nullptr, nullptr), ESS_ERR_HASH);
    // list keeps ownership; raw only gives the add call an address to take. Replacing in place
    // keeps the count at 3 and the V2 attribute at index 1.
    STACK_OF(X509_ATTRIBUTE)* raw = list.get();
    ASSERT_EQ(EssAddSigningCertificate(&raw, signer.get(), nullptr, 1, NID_sha256), 1);
    ASSERT_EQ(sk_X509_ATTRIBUTE_num(raw), 3);
    EXPECT_EQ(OBJ_obj2nid(X509_ATTRIBUTE_get0_object(sk_X509_ATTRIBUTE_value(raw, 1))), V2);
    EXPECT_EQ(EssCheckSigningCertificate(raw, signer.get(), nullptr, nullptr), 0);

    // The other version is a different attribute: appended, after which the check sees both.
    ASSERT_EQ(EssAddSigningCertificate(&raw, signer.get(), nullptr, 1, NID_sha1), 1);
    ASSERT_EQ(sk_X509_ATTRIBUTE_num(raw), 4);
    EXPECT_EQ(OBJ_obj2nid(X509_ATTRIBUTE_get0_object(sk_X509_ATTRIBUTE_value(raw, 3))), V1);
    EXPECT_EQ(EssCheckSigningCertificate(raw, signer.get(), nullptr, nullptr), ESS_ERR_BOTH_VERSIONS);

    // A failure changes nothing, not even a missing list.
    EXPECT_EQ(EssAddSigningCertificate(&raw, signer.get(), nullptr, 1, NID_undef), 0);
    EXPECT_EQ(sk_X509_ATTRIBUTE_num(raw), 4);
    STACK_OF(X509_ATTRIBUTE)* none = nullptr;
    EXPECT_EQ(EssAddSigningCertificate(&none, nullptr, nullptr, 1, NID_sha256), 0);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(EssAddSigningCertificate(nullptr, signer.get(), nullptr, 1, NID_sha256), 0);
}

// One case of the check: the attribute list it is given, and what it must answer. -1 for the
// version or digest means "left as it was".
struct CheckCase {
    const char* name;
    std::function<AttributesPtr(EssTest&)> build;
    int code;
    int version;
    int digestNid;
};
// Lets GTest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const CheckCase& c, std::ostream* os)
{
    *os << c.name;
}

class EssCheckTest : public EssTest, public ::testing::WithParamInterface<CheckCase> {};

// The second call, with null outputs, must give the same code, so the check accepts null pointers
// for version and digest.
TEST_P(EssCheckTest, GivesItsCodeInOrder)
{
    const CheckCase& c = GetParam();
    AttributesPtr list = c.build(*this);
    int version = -1;
    int digestNid = -1;
    EXPECT_EQ(EssCheckSigningCertificate(list.get(), signer.get(), &version, &digestNid), c.code);
    EXPECT_EQ(version, c.version);
    EXPECT_EQ(digestNid, c.digestNid);
    EXPECT_EQ(EssCheckSigningCertificate(list.get(), signer.get(), nullptr, nullptr), c.code);
}

// Helpers of the case table.
using Sc = SigningCertPtr;

// A signing-certificate structure for the fixture's signer.
Sc Plain(EssTest& t, int digestNid, int issuerSerial = 1)
{
    return t.Built(digestNid, issuerSerial);
}

// An empty string gives a zero-length hash.
void SetHash(QV_ESS_CERT_IDV2* id, const std::string& bytes)
{
    ASN1_OCTET_STRING_set(id->hash, reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
}

// sha1 and sha256 ids come without an identifier, so one is created first. txt2obj with no_name 1
// reads only a dotted numeric OID.
void SetAlgorithm(QV_ESS_CERT_IDV2* id, const char* oid)
{
    if (id->algorithmIdentifier == nullptr)
        id->algorithmIdentifier = X509_ALGOR_new();
    X509_ALGOR_set0(id->algorithmIdentifier, OBJ_txt2obj(oid, 1), V_ASN1_NULL, nullptr);
}

// The first name of the issuerSerial replaced by another general name (null: the list emptied).
void SetFirstIssuerName(QV_ESS_CERT_IDV2* id, GENERAL_NAME* name)
{
    // shift on an empty list gives null, which GENERAL_NAME_free ignores. With a null name, the
    // single-name list becomes empty.
    GENERAL_NAMES* names = id->issuer_serial->issuer;
    GENERAL_NAME_free(sk_GENERAL_NAME_shift(names));
    if (name != nullptr)
        sk_GENERAL_NAME_unshift(names, name);
}

// A length of -1 makes ASN1_STRING_set take strlen of address.
GENERAL_NAME* EmailName(const char* address)
{
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    ASN1_STRING_set(text, address, -1);
    GENERAL_NAME* name = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(name, GEN_EMAIL, text);
    return name;
}

// Duplicates the name, so the certificate keeps owning its own.
GENERAL_NAME* DirectoryName(const X509_NAME* x509Name)
{
    GENERAL_NAME* name = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(name, GEN_DIRNAME, X509_NAME_dup(x509Name));
    return name;
}

// Stores the bytes unchecked as a value of any type, letting cases hand the check malformed
// values.
X509_ATTRIBUTE* RawAttribute(int nid, int type, const std::string& der)
{
    ASN1_STRING* value = ASN1_STRING_type_new(type);
    ASN1_STRING_set(value, der.data(), static_cast<int>(der.size()));
    return X509_ATTRIBUTE_create(nid, type, value);
}

// The table fixes the order of the rules. No list at all is an error; a missing attribute is a
// warning with version 0; both versions, or a duplicate, answer before any value is read; then
// come the value count and the decoding; then the digest algorithm, the hash and the issuerSerial.
// A first-version attribute without issuerSerial answers 0, not the version-one warning.
const CheckCase CHECK_CASES[] = {
    {"NoSignedAttributes", [](EssTest&) { return AttributesPtr(); }, ESS_ERR_NO_SIGNED_ATTRIBUTES, -1, -1},
    {"NoSigningCertificateAttribute", [](EssTest&) { return EssTest::ListOf({}); }, ESS_WARN_MISSING, 0, -1},
    {"Version2Matching", [](EssTest& t) { return t.ListWith(V2, Plain(t, NID_sha256)); }, 0, 2, NID_sha256},
    {"Version2WithoutIssuerSerial", [](EssTest& t) { return t.ListWith(V2, Plain(t, NID_sha256, 0)); }, 0, 2,
     NID_sha256},
    {"Version2NamingSha512", [](EssTest& t) { return t.ListWith(V2, Plain(t, NID_sha512)); }, 0, 2, NID_sha512},
    {"Version1Matching", [](EssTest& t) { return t.ListWith(V1, Plain(t, NID_sha1)); }, ESS_WARN_VERSION1, 1,
     NID_sha1},
    {"Version1WithoutIssuerSerial", [](EssTest& t) { return t.ListWith(V1, Plain(t, NID_sha1, 0)); }, 0, 1,
     NID_sha1},
    // The digest without an algorithm identifier follows the attribute's version.
    {"Version1HoldingSha256Hash", [](EssTest& t) { return t.ListWith(V1, Plain(t, NID_sha256)); }, ESS_ERR_HASH, 1,
     NID_sha1},
    {"Version2HoldingSha1Hash", [](EssTest& t) { return t.ListWith(V2, Plain(t, NID_sha1)); }, ESS_ERR_HASH, 2,
     NID_sha256},
    {"BothVersions",
     [](EssTest& t) {
         return EssTest::ListOf(
             {AttributeOf(V1, Plain(t, NID_sha1).get()), AttributeOf(V2, Plain(t, NID_sha256).get())});
     },
     ESS_ERR_BOTH_VERSIONS, -1, -1},
    {"BothVersionsBeatBrokenValues",
     [](EssTest& t) {
         // Neither value is a SEQUENCE, yet both versions are reported, so that test comes before
         // any decoding.
         return EssTest::ListOf(
             {RawAttribute(V2, V_ASN1_OCTET_STRING, "x"), RawAttribute(V1, V_ASN1_OCTET_STRING, "y")});
     },
     ESS_ERR_BOTH_VERSIONS, -1, -1},
    {"TwoVersion2",
     [](EssTest& t) {
         return EssTest::ListOf(
             {AttributeOf(V2, Plain(t, NID_sha256).get()), AttributeOf(V2, Plain(t, NID_sha256).get())});
     },
     ESS_ERR_DUPLICATE, -1, -1},
    {"TwoVersion1",
     [](EssTest& t) {
         return EssTest::ListOf({AttributeOf(V1, Plain(t, NID_sha1).get()), AttributeOf(V1, Plain(t, NID_sha1).get())});
     },
     ESS_ERR_DUPLICATE, -1, -1},
    {"TwoValues",
     [](EssTest& t) {
         // set1_data adds a second value, a copy of the first; the count fails after the version
         // is known (2) but before the digest is.
         Sc sc = Plain(t, NID_sha256);
         X509_ATTRIBUTE* attribute = AttributeOf(V2, sc.get());
         const ASN1_TYPE* first = X509_ATTRIBUTE_get0_type(attribute, 0);
         X509_ATTRIBUTE_set1_data(attribute, V_ASN1_SEQUENCE, first->value.sequence, -1);
         return EssTest::ListOf({attribute});
     },
     ESS_ERR_VALUE_COUNT, 2, -1},
    {"NoValue",
     [](EssTest&) {
         // An attribute of the V2 type with no value, which fails the same count test.
         return EssTest::ListOf({X509_ATTRIBUTE_create_by_NID(nullptr, V2, 0, nullptr, 0)});
     },
     ESS_ERR_VALUE_COUNT, 2, -1},
    {"ValueNotASequence", [](EssTest&) { return EssTest::ListOf({RawAttribute(V2, V_ASN1_OCTET_STRING, "x")}); },
     ESS_ERR_BAD_VALUE, 2, -1},
    {"SequenceOfSomethingElse",
     [](EssTest&) {
         return EssTest::ListOf({RawAttribute(V2, V_ASN1_SEQUENCE, std::string("\x30\x03\x02\x01\x01", 5))});
     },
     ESS_ERR_BAD_VALUE, 2, -1},
    {"SequenceWithTrailingBytes",
     [](EssTest& t) {
         // A valid encoding followed by extra bytes must be refused, so decoding has to consume
         // the whole value.
         Sc sc = Plain(t, NID_sha256);
         unsigned char* der = nullptr;
         const int length = i2d_QV_ESS_SIGNING_CERTV2(sc.get(), &der);
         std::string bytes(reinterpret_cast<const char*>(der), length);
         OPENSSL_free(der);
         return EssTest::ListOf({RawAttribute(V2, V_ASN1_SEQUENCE, bytes + std::string("\x05\x00", 2))});
     },
     ESS_ERR_BAD_VALUE, 2, -1},
    {"NoCertIds",
     [](EssTest&) {
         Sc empty(QV_ESS_SIGNING_CERTV2_new());
         return EssTest::ListOf({AttributeOf(V2, empty.get())});
     },
     ESS_ERR_BAD_VALUE, 2, -1},
    {"UnknownDigestAlgorithm",
     [](EssTest& t) {
         // An unknown OID reports NID_undef as the digest, and its error comes before the wrong
         // hash is compared.
         Sc sc = Plain(t, NID_sha256);
         SetAlgorithm(t.FirstId(sc.get()), "1.2.3.4.5");
         SetHash(t.FirstId(sc.get()), "wrong");
         return t.ListWith(V2, sc);
     },
     ESS_ERR_DIGEST_ALGORITHM, 2, NID_undef},
    {"HashOfAnotherCertificate",
     [](EssTest& t) {
         // A wrong hash together with a wrong issuer name answers ESS_ERR_HASH, so the hash is
         // compared before the issuerSerial.
         Sc sc = Plain(t, NID_sha256);
         SetHash(t.FirstId(sc.get()), CertDigest(t.other.get(), EVP_sha256()));
         SetFirstIssuerName(t.FirstId(sc.get()), EmailName("altro@example.it"));
         return t.ListWith(V2, sc);
     },
     ESS_ERR_HASH, 2, NID_sha256},
    {"EmptyHash",
     [](EssTest& t) {
         Sc sc = Plain(t, NID_sha256);
         SetHash(t.FirstId(sc.get()), "");
         return t.ListWith(V2, sc);
     },
     ESS_ERR_HASH, 2, NID_sha256},
    {"OtherSerial",
     [](EssTest& t) {
         Sc sc = Plain(t, NID_sha256);
         ASN1_INTEGER_set(t.FirstId(sc.get())->issuer_serial->serial, 4242);
         return t.ListWith(V2, sc);
     },
     ESS_ERR_ISSUER_SERIAL, 2, NID_sha256},
    {"OtherIssuer",
     [](EssTest& t) {
         // The signer's subject in place of its issuer, with the serial unchanged.
         Sc sc = Plain(t, NID_sha256);
         SetFirstIssuerName(t.FirstId(sc.get()), DirectoryName(X509_get_subject_name(t.signer.get())));
         return t.ListWith(V2, sc);
     },
     ESS_ERR_ISSUER_SERIAL, 2, NID_sha256},
    {"FirstIssuerNameIsAnEmail",
     [](EssTest& t) {
         // A right directory name placed second behind an email name does not count: only the
         // first name is compared.
         Sc sc = Plain(t, NID_sha256);
         QV_ESS_CERT_IDV2* id = t.FirstId(sc.get());
         sk_GENERAL_NAME_unshift(id->issuer_serial->issuer, EmailName("ca@example.it"));
         return t.ListWith(V2, sc);
     },
     ESS_ERR_ISSUER_SERIAL, 2, NID_sha256},
    {"EmptyIssuerList",
     [](EssTest& t) {
         Sc sc = Plain(t, NID_sha256);
         SetFirstIssuerName(t.FirstId(sc.get()), nullptr);
         return t.ListWith(V2, sc);
     },
     ESS_ERR_ISSUER_SERIAL, 2, NID_sha256},
    {"Version1WithOtherSerial",
     [](EssTest& t) {
         Sc sc = Plain(t, NID_sha1);
         ASN1_INTEGER_set(t.FirstId(sc.get())->issuer_serial->serial, 4242);
         return t.ListWith(V1, sc);
     },
     ESS_ERR_ISSUER_SERIAL, 1, NID_sha1},
    // Only the signer's own id (the first) is checked; ids of further certificates are not.
    {"FurtherIdsAreNotChecked",
     [](EssTest& t) {
         // An id with a bogus hash is moved from stray to sc's second place; the check still
         // answers 0.
         Sc sc = Plain(t, NID_sha256);
         Sc stray = t.Built(NID_sha256, 1, t.other.get());
         SetHash(t.FirstId(stray.get()), "x");
         sk_QV_ESS_CERT_IDV2_push(sc->cert_ids, sk_QV_ESS_CERT_IDV2_shift(stray->cert_ids));
         return t.ListWith(V2, sc);
     },
     0, 2, NID_sha256},
    {"SignerIdNotFirst",
     [](EssTest& t) {
         // The signer's id is present but second, behind the other certificate's, so the hash of
         // the first id fails.
         Sc sc = t.Built(NID_sha256, 1, t.other.get());
         Sc own = Plain(t, NID_sha256);
         sk_QV_ESS_CERT_IDV2_push(sc->cert_ids, sk_QV_ESS_CERT_IDV2_shift(own->cert_ids));
         return t.ListWith(V2, sc);
     },
     ESS_ERR_HASH, 2, NID_sha256},
};

// Names each generated test after its case, so the names must be distinct identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, EssCheckTest, ::testing::ValuesIn(CHECK_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// With no certificate to compare, the check answers a hash mismatch.
TEST_F(EssTest, CheckWithoutCertificateFailsOnTheHash)
{
    AttributesPtr list = ListWith(V2, Built(NID_sha256));
    EXPECT_EQ(EssCheckSigningCertificate(list.get(), nullptr, nullptr, nullptr), ESS_ERR_HASH);
}

// A PKCS7 signedData signed through the fixture helper must pass the library's check and `openssl
// cms -verify -cades`, which prints back the content.
TEST_F(EssTest, Pkcs7SignerWithAttributeVerifiesWithOpenSslCades)
{
    const std::string content = "Documento";
    Pkcs7Ptr p7(PKCS7_new());
    ASSERT_TRUE(PKCS7_set_type(p7.get(), NID_pkcs7_signed));
    ASSERT_TRUE(PKCS7_content_new(p7.get(), NID_pkcs7_data));
    PKCS7_SIGNER_INFO* si = AddSha256Signer(p7.get(), signer.get(), signerKey.get());
    ASSERT_NE(si, nullptr);
    ASSERT_TRUE(PKCS7_add_certificate(p7.get(), signer.get()));
    ASSERT_TRUE(PKCS7_add_signed_attribute(si, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data)));
    // dataInit gives the BIO chain that digests what is written; dataFinal then computes the
    // signature. The flush result is ignored.
    BIO* bio = PKCS7_dataInit(p7.get(), nullptr);
    ASSERT_NE(bio, nullptr);
    BIO_write(bio, content.data(), static_cast<int>(content.size()));
    (void)BIO_flush(bio);
    ASSERT_TRUE(PKCS7_dataFinal(p7.get(), bio));
    BIO_free_all(bio);
    EXPECT_EQ(EssCheckSigningCertificate(si->auth_attr, signer.get(), nullptr, nullptr), 0);

    TempDir dir;
    const std::string path = dir / "signed.p7m";
    BIO* file = BIO_new_file(path.c_str(), "wb");
    ASSERT_TRUE(i2d_PKCS7_bio(file, p7.get()));
    BIO_free(file);
    int status = -1;
    const std::string verified = RunTool({"openssl", "cms", "-verify", "-cades", "-binary", "-inform", "DER", "-in",
                                          path, "-CAfile", SharedTestPki().CertPem("ca")},
                                         &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(verified, content);
}

// Run once without and once with CMS_CADES. CMS_PARTIAL lets the signer be added before CMS_final;
// the check must answer 0 and version 2 both times, so there are never two such attributes, which
// would be ESS_ERR_DUPLICATE.
TEST_F(EssTest, CmsSignerHasExactlyTheLibrarysAttribute)
{
    const std::string content = "Documento";
    for (unsigned int extra : {0u, static_cast<unsigned int>(CMS_CADES)}) {
        const unsigned int flags = CMS_BINARY | CMS_PARTIAL | extra;
        CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, nullptr, nullptr, flags);
        ASSERT_NE(cms, nullptr);
        CMS_SignerInfo* si = AddSha256SignerCms(cms, signer.get(), signerKey.get(), flags);
        ASSERT_NE(si, nullptr);
        BIO* data = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
        ASSERT_TRUE(CMS_final(cms, data, nullptr, flags));
        BIO_free(data);

        unsigned char* der = nullptr;
        const int length = i2d_CMS_ContentInfo(cms, &der);
        const unsigned char* p = der;
        // The CMS DER is read back as PKCS7 to reach the signer's auth_attr.
        Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, length));
        OPENSSL_free(der);
        ASSERT_NE(p7, nullptr);
        STACK_OF(X509_ATTRIBUTE)* signedAttributes =
            sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0)->auth_attr;
        int version = -1;
        EXPECT_EQ(EssCheckSigningCertificate(signedAttributes, signer.get(), &version, nullptr), 0) << extra;
        EXPECT_EQ(version, 2);

        // No extra certificates: the signer's certificate comes from the message, and the store
        // holds the CA that anchors it.
        STACK_OF(X509)* none = sk_X509_new_null();
        X509_STORE* store = X509_STORE_new();
        X509_STORE_add_cert(store, ca.get());
        EXPECT_EQ(CMS_verify(cms, none, store, nullptr, nullptr, CMS_BINARY), 1) << extra;
        X509_STORE_free(store);
        sk_X509_free(none);
        CMS_ContentInfo_free(cms);
    }
    // Either helper returns null when given no container.
    EXPECT_EQ(AddSha256Signer(nullptr, signer.get(), signerKey.get()), nullptr);
    EXPECT_EQ(AddSha256SignerCms(nullptr, signer.get(), signerKey.get(), 0), nullptr);
}

}  // namespace
