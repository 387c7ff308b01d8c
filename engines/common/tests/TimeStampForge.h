// Time-stamp tokens and replies made in tests the way an authority makes them (signed data
// over a TSTInfo, content-type and messageDigest attributes), with the faults that a client must
// find switched on one by one.
#pragma once

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tsforge {

using Bytes = std::vector<unsigned char>;

struct Free {
    void operator()(PKCS7* p) const { PKCS7_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(TS_TST_INFO* p) const { TS_TST_INFO_free(p); }
    void operator()(TS_REQ* p) const { TS_REQ_free(p); }
    void operator()(TS_RESP* p) const { TS_RESP_free(p); }
    void operator()(ASN1_INTEGER* p) const { ASN1_INTEGER_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

enum class TsaName { None, Subject, OtherDirectoryName, AltNameDns, OtherDns };
enum class Tamper { None, Signature, Content };
// The signer's signing-certificate attribute: version 2 or 1 naming its certificate, none, or a
// version 2 one that names the test CA's certificate instead.
enum class SigningCert { V2, V1, None, Other };

struct Accuracy {
    int seconds = -1;  // -1: left out
    int millis = -1;
    int micros = -1;
};

struct TokenRecipe {
    long version = 1;
    std::string imprintAlgorithm = "sha256";  // a name OpenSSL knows, or a dotted OID
    Bytes hashed;                             // the hashed message
    std::string policy = "1.2.3.4.1";
    Bytes serial = {0x01};                    // magnitude, big-endian
    bool negativeSerial = false;
    // genTime, seconds since 1970 UTC: now, as an authority dates what it is asked.
    int64_t time = static_cast<int64_t>(std::time(nullptr));
    std::optional<Accuracy> accuracy;
    std::optional<Bytes> nonce;               // magnitude, big-endian
    TsaName tsa = TsaName::Subject;

    // How it is signed: by the test PKI's certificate of this kind, the authority's unless set.
    std::string signerKind = "tsa";
    SigningCert signingCert = SigningCert::V2;
    bool includeCertificate = true;
    bool secondSigner = false;
    bool signedAttributes = true;
    int contentTypeAttribute = NID_id_smime_ct_TSTInfo;
    bool detached = false;
    Tamper tamper = Tamper::None;
};

// The shared test PKI's time-stamp authority and a second signer.
X509* TsaCert();
EVP_PKEY* TsaKey();

Bytes Sha256(const Bytes& data);
Bytes Sha256(const std::string& data);

Ptr<ASN1_INTEGER> Integer(const Bytes& magnitude, bool negative = false);
Ptr<TS_TST_INFO> MakeTstInfo(const TokenRecipe& recipe);
Ptr<PKCS7> MakeToken(const TokenRecipe& recipe);
// Signed data over plain data (content type id-data), as a signed document is.
Ptr<PKCS7> MakeSignedData(const std::string& content);

// A TimeStampResp with the given status and, when token is given, a copy of it.
Bytes MakeReply(long status, const PKCS7* token);

Bytes Der(const PKCS7* token);
Bytes Der(TS_REQ* request);

}  // namespace tsforge
