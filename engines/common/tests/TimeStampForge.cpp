/*
 * Builds RFC 3161 time-stamp tokens, replies and plain signed data for tests with OpenSSL, signing
 * with certificates and keys from the shared test PKI. MakeTstInfo turns a TokenRecipe into a
 * TSTInfo. MakeToken encodes that TSTInfo as the encapsulated content of a PKCS#7 signed-data,
 * adds the signers and their attributes, and signs. It then applies the recipe's tampering and
 * detachment. The authority's and the second signer's certificate and key are loaded on first use
 * and kept for the rest of the process. MakeReply and the Der overloads turn the built objects
 * into DER bytes.
 */
#include "engines/common/tests/TimeStampForge.h"

#include "testing/TestPki.h"

#include <openssl/bn.h>
#include <openssl/ess.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace tsforge {
namespace {

using lumadex::testsupport::SharedTestPki;

// Reads the PEM certificate the shared test PKI gives for kind. The BIO is freed whether or not
// reading worked, and a failure to open or parse throws, so callers never get null; the caller
// owns the result.
X509* LoadCert(const std::string& kind)
{
    BIO* in = BIO_new_file(SharedTestPki().CertPem(kind).c_str(), "r");
    X509* cert = in != nullptr ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(in);
    if (cert == nullptr)
        throw std::runtime_error("cannot read the certificate " + kind);
    return cert;
}

// Same steps as LoadCert, but for the private key of kind; it throws rather than returning null,
// and the caller owns the key.
EVP_PKEY* LoadKey(const std::string& kind)
{
    BIO* in = BIO_new_file(SharedTestPki().KeyPem(kind).c_str(), "r");
    EVP_PKEY* key = in != nullptr ? PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(in);
    if (key == nullptr)
        throw std::runtime_error("cannot read the key " + kind);
    return key;
}

struct Signer {
    X509* cert;
    EVP_PKEY* key;
};

const Signer& Tsa()
{
    // A function-local static is loaded once on the first call and never freed, so the pointers
    // from TsaCert and TsaKey stay valid for the whole process.
    static const Signer tsa{LoadCert("tsa"), LoadKey("tsa")};
    return tsa;
}

const Signer& OtherSigner()
{
    static const Signer other{LoadCert("signer"), LoadKey("signer")};
    return other;
}

// Turns a failed OpenSSL step into an exception that names the step.
void Check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("forging a token: ") + what);
}

// The signing-certificate attribute naming cert, in version 1 or 2.
void AddSigningCertificate(PKCS7_SIGNER_INFO* si, X509* cert, bool version1)
{
    // i2d allocates der when it is given a null pointer; a length of 0 stands for either a failed
    // init or a failed encoding.
    unsigned char* der = nullptr;
    int length = 0;
    if (version1) {
        ESS_SIGNING_CERT* attribute = OSSL_ESS_signing_cert_new_init(cert, nullptr, 0);
        length = attribute != nullptr ? i2d_ESS_SIGNING_CERT(attribute, &der) : 0;
        ESS_SIGNING_CERT_free(attribute);
    } else {
        ESS_SIGNING_CERT_V2* attribute = OSSL_ESS_signing_cert_v2_new_init(EVP_sha256(), cert, nullptr, 0);
        length = attribute != nullptr ? i2d_ESS_SIGNING_CERT_V2(attribute, &der) : 0;
        ESS_SIGNING_CERT_V2_free(attribute);
    }
    ASN1_STRING* value = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
    Check(length > 0 && value != nullptr, "signing certificate");
    // set0 hands der to value, and value then becomes the attribute's SEQUENCE content, so der is
    // not freed here.
    ASN1_STRING_set0(value, der, length);
    Check(PKCS7_add_signed_attribute(si,
                                     version1 ? NID_id_smime_aa_signingCertificate
                                              : NID_id_smime_aa_signingCertificateV2,
                                     V_ASN1_SEQUENCE, value) == 1,
          "signing certificate attribute");
}

// Subject copies the TSA certificate's own name, so it matches the signer. OtherDirectoryName is a
// name with only CN=Another TSA. The DNS cases carry a host name. None returns an empty name, but
// MakeTstInfo never asks for that case.
GENERAL_NAME* MakeTsaName(TsaName kind)
{
    GENERAL_NAME* name = GENERAL_NAME_new();
    switch (kind) {
    case TsaName::Subject:
    case TsaName::OtherDirectoryName: {
        // The subject is duplicated because set0 takes ownership of dn, and the certificate must
        // keep its own name.
        X509_NAME* dn = kind == TsaName::Subject ? X509_NAME_dup(X509_get_subject_name(Tsa().cert)) : X509_NAME_new();
        if (kind == TsaName::OtherDirectoryName)
            X509_NAME_add_entry_by_txt(dn, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>("Another TSA"), -1, -1, 0);
        GENERAL_NAME_set0_value(name, GEN_DIRNAME, dn);
        break;
    }
    case TsaName::AltNameDns:
    case TsaName::OtherDns: {
        ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
        ASN1_STRING_set(dns, kind == TsaName::AltNameDns ? "tsa.example.it" : "other.example.it", -1);
        GENERAL_NAME_set0_value(name, GEN_DNS, dns);
        break;
    }
    case TsaName::None:
        break;
    }
    return name;
}

}  // namespace

X509* TsaCert()
{
    return Tsa().cert;
}

EVP_PKEY* TsaKey()
{
    return Tsa().key;
}

Bytes Sha256(const Bytes& data)
{
    Bytes digest(32);
    EVP_Digest(data.data(), data.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
    return digest;
}

Bytes Sha256(const std::string& data)
{
    return Sha256(Bytes(data.begin(), data.end()));
}

// Reads the magnitude as a big-endian number and then sets the sign. For example, {0x01, 0x00}
// gives 256, or -256 when negative. An empty magnitude gives zero.
Ptr<ASN1_INTEGER> Integer(const Bytes& magnitude, bool negative)
{
    BIGNUM* value = BN_bin2bn(magnitude.data(), static_cast<int>(magnitude.size()), nullptr);
    BN_set_negative(value, negative ? 1 : 0);
    Ptr<ASN1_INTEGER> integer(BN_to_ASN1_INTEGER(value, nullptr));
    BN_free(value);
    return integer;
}

Ptr<TS_TST_INFO> MakeTstInfo(const TokenRecipe& recipe)
{
    Ptr<TS_TST_INFO> info(TS_TST_INFO_new());
    Check(TS_TST_INFO_set_version(info.get(), recipe.version) == 1, "version");

    // With the flag set to 1, only dotted numeric form is accepted, so the policy must be an OID
    // such as 1.2.3.4.1.
    ASN1_OBJECT* policy = OBJ_txt2obj(recipe.policy.c_str(), 1);
    Check(TS_TST_INFO_set_policy_id(info.get(), policy) == 1, "policy");
    // The TSTInfo setters keep their own copies, which is why each temporary here is freed right
    // after it is set.
    ASN1_OBJECT_free(policy);

    X509_ALGOR* algorithm = X509_ALGOR_new();
    // With the flag set to 0, a name such as sha256 or a dotted OID is accepted; the parameters
    // are an explicit NULL.
    X509_ALGOR_set0(algorithm, OBJ_txt2obj(recipe.imprintAlgorithm.c_str(), 0), V_ASN1_NULL, nullptr);
    TS_MSG_IMPRINT* imprint = TS_MSG_IMPRINT_new();
    TS_MSG_IMPRINT_set_algo(imprint, algorithm);
    TS_MSG_IMPRINT_set_msg(imprint, const_cast<unsigned char*>(recipe.hashed.data()), static_cast<int>(recipe.hashed.size()));
    Check(TS_TST_INFO_set_msg_imprint(info.get(), imprint) == 1, "imprint");
    TS_MSG_IMPRINT_free(imprint);
    X509_ALGOR_free(algorithm);

    // The temporary integer lives until the end of this statement, which is long enough for the
    // setter to copy it.
    Check(TS_TST_INFO_set_serial(info.get(), Integer(recipe.serial, recipe.negativeSerial).get()) == 1, "serial");

    // Passing null allocates a new time; genTime has whole seconds and no fraction.
    ASN1_GENERALIZEDTIME* time = ASN1_GENERALIZEDTIME_set(nullptr, static_cast<time_t>(recipe.time));
    Check(time != nullptr, "time text");
    Check(TS_TST_INFO_set_time(info.get(), time) == 1, "time");
    ASN1_GENERALIZEDTIME_free(time);

    if (recipe.accuracy) {
        TS_ACCURACY* accuracy = TS_ACCURACY_new();
        // A part below zero is left out of the encoding. For example, {1, -1, 500} gives seconds 1
        // and micros 500, with no millis field.
        const int parts[] = {recipe.accuracy->seconds, recipe.accuracy->millis, recipe.accuracy->micros};
        // The setters are in the same order as parts, so index i pairs each value with its field.
        int (*setters[])(TS_ACCURACY*, const ASN1_INTEGER*) = {TS_ACCURACY_set_seconds, TS_ACCURACY_set_millis,
                                                              TS_ACCURACY_set_micros};
        for (int i = 0; i < 3; ++i) {
            if (parts[i] < 0)
                continue;
            ASN1_INTEGER* value = ASN1_INTEGER_new();
            ASN1_INTEGER_set(value, parts[i]);
            setters[i](accuracy, value);
            ASN1_INTEGER_free(value);
        }
        Check(TS_TST_INFO_set_accuracy(info.get(), accuracy) == 1, "accuracy");
        TS_ACCURACY_free(accuracy);
    }
    if (recipe.nonce)
        Check(TS_TST_INFO_set_nonce(info.get(), Integer(*recipe.nonce).get()) == 1, "nonce");
    // None leaves the optional tsa field out of the TSTInfo entirely.
    if (recipe.tsa != TsaName::None) {
        GENERAL_NAME* name = MakeTsaName(recipe.tsa);
        Check(TS_TST_INFO_set_tsa(info.get(), name) == 1, "tsa");
        GENERAL_NAME_free(name);
    }
    return info;
}

Ptr<PKCS7> MakeToken(const TokenRecipe& recipe)
{
    Ptr<TS_TST_INFO> info = MakeTstInfo(recipe);
    Ptr<PKCS7> token(PKCS7_new());
    Check(PKCS7_set_type(token.get(), NID_pkcs7_signed) == 1, "type");
    // Signed-data version 3 goes with encapsulated content that is not id-data, as TSTInfo is.
    ASN1_INTEGER_set(token->d.sign->version, 3);

    Ptr<X509> ownCert;
    Ptr<EVP_PKEY> ownKey;
    // This copies the cached authority. Another kind is loaded for this call only; ownCert and
    // ownKey keep it alive until signing is over.
    Signer first = Tsa();
    if (recipe.signerKind != "tsa") {
        ownCert.reset(LoadCert(recipe.signerKind));
        ownKey.reset(LoadKey(recipe.signerKind));
        first = {ownCert.get(), ownKey.get()};
    }
    // The optional second signer is the test PKI's signer certificate, and it signs the same
    // content.
    std::vector<Signer> signers = {first};
    if (recipe.secondSigner)
        signers.push_back(OtherSigner());
    for (const Signer& signer : signers) {
        // Leaving certificates out makes a client find the signer's certificate somewhere other
        // than the token.
        if (recipe.includeCertificate)
            PKCS7_add_certificate(token.get(), signer.cert);
        PKCS7_SIGNER_INFO* si = PKCS7_add_signature(token.get(), signer.cert, signer.key, EVP_sha256());
        Check(si != nullptr, "signer");
        // Attributes must be added before PKCS7_dataFinal, which adds messageDigest and signs the
        // attributes. Without attributes, the content digest is signed directly.
        if (recipe.signedAttributes) {
            Check(PKCS7_add_signed_attribute(si, NID_pkcs9_contentType, V_ASN1_OBJECT,
                                             OBJ_nid2obj(recipe.contentTypeAttribute)) == 1,
                  "content type");
            // Other names the CA certificate, in version 2. That certificate is loaded only for
            // this call and freed once the statement ends.
            if (recipe.signingCert == SigningCert::Other)
                AddSigningCertificate(si, Ptr<X509>(LoadCert("ca")).get(), false);
            else if (recipe.signingCert != SigningCert::None)
                AddSigningCertificate(si, signer.cert, recipe.signingCert == SigningCert::V1);
        }
    }

    // The content as an authority encapsulates it: an OCTET STRING under id-smime-ct-TSTInfo.
    PKCS7* content = PKCS7_new();
    content->type = OBJ_nid2obj(NID_id_smime_ct_TSTInfo);
    content->d.other = ASN1_TYPE_new();
    // The empty OCTET STRING is filled during signing with the DER TSTInfo written through the
    // data BIO.
    ASN1_TYPE_set(content->d.other, V_ASN1_OCTET_STRING, ASN1_OCTET_STRING_new());
    Check(PKCS7_set_content(token.get(), content) == 1, "content");

    // Writing the DER TSTInfo through the BIO from PKCS7_dataInit both hashes it for each signer
    // and buffers it as content. PKCS7_dataFinal then computes the digests and signatures.
    BIO* bio = PKCS7_dataInit(token.get(), nullptr);
    Check(bio != nullptr && i2d_TS_TST_INFO_bio(bio, info.get()) == 1 && PKCS7_dataFinal(token.get(), bio) == 1,
          "signing");
    BIO_free_all(bio);

    switch (recipe.tamper) {
    case Tamper::Signature: {
        // Flips the lowest bit of the middle byte of only the first signer's signature; for a
        // 256-byte signature, that is byte 128.
        ASN1_OCTET_STRING* signature = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(token.get()), 0)->enc_digest;
        signature->data[signature->length / 2] ^= 0x01;
        break;
    }
    case Tamper::Content: {
        // Another TSTInfo in place of the signed one: the messageDigest no longer fits.
        TokenRecipe other = recipe;
        // A serial of {0x01} becomes {0x01, 0x01}, which is 257. It is re-encoded and written over
        // the content after signing.
        other.serial.push_back(0x01);
        Ptr<TS_TST_INFO> swapped = MakeTstInfo(other);
        unsigned char* der = nullptr;
        int length = i2d_TS_TST_INFO(swapped.get(), &der);
        // ASN1_STRING_set copies the bytes, so der is freed right after.
        ASN1_STRING_set(token->d.sign->contents->d.other->value.octet_string, der, length);
        OPENSSL_free(der);
        break;
    }
    case Tamper::None:
        break;
    }
    // The content is removed after signing and tampering, so the signatures still cover the
    // TSTInfo that was removed.
    if (recipe.detached) {
        ASN1_TYPE_free(token->d.sign->contents->d.other);
        token->d.sign->contents->d.other = nullptr;
    }
    return token;
}

Ptr<PKCS7> MakeSignedData(const std::string& content)
{
    BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    // PKCS7_BINARY keeps line endings untouched, so the bytes are signed exactly as given.
    Ptr<PKCS7> signedData(PKCS7_sign(Tsa().cert, Tsa().key, nullptr, in, PKCS7_BINARY));
    BIO_free(in);
    Check(signedData != nullptr, "signed data");
    return signedData;
}

Bytes MakeReply(long status, const PKCS7* token)
{
    Ptr<TS_RESP> reply(TS_RESP_new());
    TS_STATUS_INFO* statusInfo = TS_STATUS_INFO_new();
    TS_STATUS_INFO_set_status(statusInfo, static_cast<int>(status));
    TS_RESP_set_status_info(reply.get(), statusInfo);
    TS_STATUS_INFO_free(statusInfo);
    if (token != nullptr) {
        // Duplicating the token leaves the caller's token in the caller's hands; the TSTInfo is
        // parsed from the copy.
        PKCS7* copy = PKCS7_dup(token);
        // Takes both.
        TS_RESP_set_tst_info(reply.get(), copy, PKCS7_to_TS_TST_INFO(copy));
    }
    unsigned char* der = nullptr;
    int length = i2d_TS_RESP(reply.get(), &der);
    Check(length > 0, "reply");
    Bytes bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

// i2d with a null output pointer allocates the buffer; it is copied into Bytes and then freed, and
// a failed encoding throws.
Bytes Der(const PKCS7* token)
{
    unsigned char* der = nullptr;
    int length = i2d_PKCS7(token, &der);
    Check(length > 0, "token encoding");
    Bytes bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

Bytes Der(TS_REQ* request)
{
    unsigned char* der = nullptr;
    int length = i2d_TS_REQ(request, &der);
    Check(length > 0, "request encoding");
    Bytes bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

}  // namespace tsforge
