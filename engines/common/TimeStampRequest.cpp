// Building time-stamp requests: imprint, nonce, the request itself.
#include "engines/common/TimeStampClient.h"
#include "engines/common/TimeStampInternal.h"

#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/rand.h>

#include <vector>

namespace tsclient {

BioPtr OpenData(const void* data, int length)
{
    if (data == nullptr)
        return nullptr;
    if (length > 0)
        return BioPtr(BIO_new_mem_buf(data, length));
    // Binary: a file with CR LF pairs must give the digest of its bytes as they are.
    return BioPtr(BIO_new_file(static_cast<const char*>(data), "rb"));
}

bool DigestAll(BIO* data, EVP_MD_CTX* digest)
{
    std::vector<unsigned char> block(1 << 16);
    for (;;) {
        int n = BIO_read(data, block.data(), static_cast<int>(block.size()));
        if (n > 0) {
            if (EVP_DigestUpdate(digest, block.data(), static_cast<size_t>(n)) != 1)
                return false;
            continue;
        }
        // A memory stream at its end asks to be retried; that is the end here too.
        return n == 0 || BIO_should_retry(data);
    }
}

}  // namespace tsclient

using namespace tsclient;

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Two hex digits a byte, ":" allowed between bytes; anything else, or more than capacity bytes,
// fails. -1 on failure, else the byte count.
int DecodeHexDigest(const char* hex, unsigned char* out, int capacity)
{
    int count = 0;
    for (const char* p = hex; *p != '\0';) {
        if (*p == ':') {
            ++p;
            continue;
        }
        int high = HexValue(p[0]);
        int low = high < 0 ? -1 : HexValue(p[1]);
        if (low < 0 || count == capacity)
            return -1;
        out[count++] = static_cast<unsigned char>(high * 16 + low);
        p += 2;
    }
    return count;
}

}  // namespace

int ComputeImprint(BIO* data, const char* hexDigest, const EVP_MD* md, unsigned char* digest, unsigned int* length)
{
    if (md == nullptr || digest == nullptr || length == nullptr)
        return TSCLI_ERR_IMPRINT;
    if (data != nullptr) {
        MdCtxPtr ctx(EVP_MD_CTX_new());
        if (ctx == nullptr || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 || !DigestAll(data, ctx.get()) ||
            EVP_DigestFinal_ex(ctx.get(), digest, length) != 1)
            return TSCLI_ERR_IMPRINT;
        return 0;
    }
    if (hexDigest == nullptr)
        return TSCLI_ERR_IMPRINT;
    int count = DecodeHexDigest(hexDigest, digest, EVP_MAX_MD_SIZE);
    if (count < 0 || count != EVP_MD_get_size(md))
        return TSCLI_ERR_IMPRINT;
    *length = static_cast<unsigned int>(count);
    return 0;
}

ASN1_INTEGER* CreateNonce(int bits)
{
    constexpr int MAX_NONCE_BYTES = 20;
    if (bits <= 0)
        return nullptr;
    int count = (bits - 1) / 8 + 1;
    if (count > MAX_NONCE_BYTES)
        count = MAX_NONCE_BYTES;
    unsigned char bytes[MAX_NONCE_BYTES];
    if (RAND_bytes(bytes, count) != 1)
        return nullptr;
    // Through a BIGNUM: leading zero bytes are dropped and the INTEGER is non-negative; its DER
    // gains a 00 byte in front when the first remaining byte has its high bit set.
    BIGNUM* value = BN_bin2bn(bytes, count, nullptr);
    OPENSSL_cleanse(bytes, sizeof bytes);
    if (value == nullptr)
        return nullptr;
    ASN1_INTEGER* nonce = BN_to_ASN1_INTEGER(value, nullptr);
    BN_free(value);
    return nonce;
}

int CreateTsRequest(TS_REQ** request, BIO* data, const char* hexDigest, const EVP_MD* md, const char* policy,
                    bool noNonce, bool certReq)
{
    if (request == nullptr)
        return TSCLI_ERR_REQUEST;
    *request = nullptr;
    if (md == nullptr)
        md = EVP_get_digestbyname("sha1");
    if (md == nullptr)
        return TSCLI_ERR_REQUEST;

    TsReqPtr req(TS_REQ_new());
    if (req == nullptr || TS_REQ_set_version(req.get(), 1) != 1)
        return TSCLI_ERR_REQUEST_VERSION;

    // The parameter is an explicit NULL, as RFC 3161 clients have always sent it.
    Owned<X509_ALGOR, X509_ALGOR_free> algorithm(X509_ALGOR_new());
    ASN1_OBJECT* oid = OBJ_nid2obj(EVP_MD_get_type(md));
    if (algorithm == nullptr || oid == nullptr || X509_ALGOR_set0(algorithm.get(), oid, V_ASN1_NULL, nullptr) != 1)
        return TSCLI_ERR_REQUEST;

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (int code = ComputeImprint(data, hexDigest, md, digest, &digestLength); code != 0)
        return code;

    ImprintPtr imprint(TS_MSG_IMPRINT_new());
    if (imprint == nullptr || TS_MSG_IMPRINT_set_algo(imprint.get(), algorithm.get()) != 1 ||
        TS_MSG_IMPRINT_set_msg(imprint.get(), digest, static_cast<int>(digestLength)) != 1 ||
        TS_REQ_set_msg_imprint(req.get(), imprint.get()) != 1)
        return TSCLI_ERR_REQUEST;

    if (policy != nullptr) {
        Owned<ASN1_OBJECT, ASN1_OBJECT_free> policyId(OBJ_txt2obj(policy, 0));
        if (policyId == nullptr || TS_REQ_set_policy_id(req.get(), policyId.get()) != 1)
            return TSCLI_ERR_REQUEST;
    }
    if (!noNonce) {
        Owned<ASN1_INTEGER, ASN1_INTEGER_free> nonce(CreateNonce(TSCLI_NONCE_BITS));
        if (nonce == nullptr || TS_REQ_set_nonce(req.get(), nonce.get()) != 1)
            return TSCLI_ERR_NONCE;
    }
    if (TS_REQ_set_cert_req(req.get(), certReq ? 1 : 0) != 1)
        return TSCLI_ERR_REQUEST;

    *request = req.release();
    return 0;
}
