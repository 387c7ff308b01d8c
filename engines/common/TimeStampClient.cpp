// The time-stamp client's whole operations: a query over TCP, the token test, the verification
// of a token against its data.
#include "engines/common/TimeStampClient.h"

#include "engines/common/Asn1Time.h"
#include "engines/common/HexCodec.h"
#include "engines/common/TimeStampInternal.h"

#include <openssl/objects.h>

#include <ctime>

using namespace tsclient;

namespace {

// Any kind other than SHA-1 or RIPEMD-160 falls back to SHA-256, unknown values included.
const char* DigestName(int digestKind)
{
    switch (digestKind) {
    case TSCLI_DIGEST_SHA1:
        return "sha1";
    case TSCLI_DIGEST_RIPEMD160:
        return "ripemd160";
    default:
        return "sha256";
    }
}

}  // namespace

int HexDigestOfData(const void* data, int length, int digestKind, std::string* hex)
{
    BioPtr source = OpenData(data, length);
    if (source == nullptr)
        return TSCLI_ERR_DATA_SOURCE;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (int code = ComputeImprint(source.get(), nullptr, EVP_get_digestbyname(DigestName(digestKind)), digest,
                                  &digestLength);
        code != 0)
        return code;
    // One byte beyond the hex digits is reserved for BinToHex. The string is then cut to two
    // characters per digest byte, for example 64 for a 32-byte SHA-256 digest.
    hex->assign(2 * digestLength + 1, '\0');
    BinToHex(hex->data(), digest, static_cast<int>(digestLength));
    hex->resize(2 * digestLength);
    return 0;
}

int EncodeTsQuery(const void* data, int length, int digestKind, const char* policy, bool noNonce, bool certReq,
                  TS_REQ** request, std::vector<unsigned char>* der)
{
    *request = nullptr;
    BioPtr source;
    const char* hexDigest = nullptr;
    // This length marks data as a hex digest text that is used as it is. No data source is opened,
    // and CreateTsRequest receives a null source.
    if (length == TSCLI_DATA_HEX_DIGEST) {
        hexDigest = static_cast<const char*>(data);
    } else {
        source = OpenData(data, length);
        if (source == nullptr)
            return TSCLI_ERR_DATA_SOURCE;
    }

    TS_REQ* rawRequest = nullptr;
    if (int code = CreateTsRequest(&rawRequest, source.get(), hexDigest, EVP_get_digestbyname(DigestName(digestKind)),
                                   policy, noNonce, certReq);
        code != 0)
        return code;
    TsReqPtr made(rawRequest);

    // The first pass with a null target only measures the size. The second pass writes into der,
    // and a length differing from the first counts as failure.
    int derLength = i2d_TS_REQ(made.get(), nullptr);
    if (derLength <= 0)
        return TSCLI_ERR_REQUEST;
    der->resize(static_cast<size_t>(derLength));
    unsigned char* out = der->data();
    if (i2d_TS_REQ(made.get(), &out) != derLength)
        return TSCLI_ERR_REQUEST;
    *request = made.release();
    return 0;
}

int TokenFromTsResponse(TS_RESP* response, TS_REQ* request, PKCS7** token, X509** signer)
{
    if (token != nullptr)
        *token = nullptr;
    if (signer != nullptr)
        *signer = nullptr;
    TS_STATUS_INFO* statusInfo = response != nullptr ? TS_RESP_get_status_info(response) : nullptr;
    const ASN1_INTEGER* status = statusInfo != nullptr ? TS_STATUS_INFO_get0_status(statusInfo) : nullptr;
    // A null response, or one without a status, is reported as not a response.
    if (status == nullptr)
        return TSCLI_ERR_NOT_A_RESPONSE;
    long statusValue = ASN1_INTEGER_get(status);
    // Every status other than granted or granted with modifications fails here, before any
    // signature is looked at.
    if (statusValue != TS_STATUS_GRANTED && statusValue != TS_STATUS_GRANTED_WITH_MODS)
        return TSCLI_ERR_STATUS;

    X509* rawSigner = nullptr;
    // The response is checked against the request's own nonce and message imprint, so an answer to
    // a different query is refused.
    if (int code = CheckTsResponse(response, nullptr, TS_REQ_get_nonce(request), TS_REQ_get_msg_imprint(request),
                                   &rawSigner);
        code != 0)
        return code;
    X509Ptr checkedSigner(rawSigner);
    // The token has just been made, so the time is checked with the flag that VerifyToken leaves
    // clear.
    if (int code = CheckTokenTime(TS_RESP_get_tst_info(response), checkedSigner.get(), std::time(nullptr), true);
        code != 0)
        return code;
    if (int code = CheckTokenSigner(TS_RESP_get_token(response)); code != 0)
        return code;
    if (token != nullptr) {
        // OpenSSL 3 has no way to take the token out of a response; a copy serves the same.
        *token = PKCS7_dup(TS_RESP_get_token(response));
        // A failed copy is reported as not a response. The signer is then not handed out and
        // checkedSigner frees it.
        if (*token == nullptr)
            return TSCLI_ERR_NOT_A_RESPONSE;
    }
    if (signer != nullptr)
        *signer = checkedSigner.release();
    return 0;
}

int CTimeStampCli::QuerySocket(const char* server, const void* data, int length, int digestKind, const char* policy,
                               bool noNonce, bool certReq, PKCS7** token, X509** signer)
{
    if (token != nullptr)
        *token = nullptr;
    if (signer != nullptr)
        *signer = nullptr;

    TS_REQ* rawRequest = nullptr;
    std::vector<unsigned char> der;
    if (int code = EncodeTsQuery(data, length, digestKind, policy, noNonce, certReq, &rawRequest, &der); code != 0)
        return code;
    TsReqPtr request(rawRequest);

    // The destructor closes the connection on every way out.
    if (Connect(server) != 0 || SendTsaMessage(der.data(), der.size(), TSA_MSG_QUERY) != 0)
        return TSCLI_ERR_SEND;
    std::vector<unsigned char> reply;
    int flag = -1;
    int received = ReceiveTsaMessage(reply, &flag);
    // The connection is closed as soon as the reply has been read, before any parsing.
    Close();
    if (received != 0)
        return TSCLI_ERR_RECEIVE;
    // An error reply and any other non-final flag are told apart by different codes.
    if (flag == TSA_MSG_ERROR_REPLY)
        return TSCLI_ERR_ERROR_MESSAGE;
    if (flag != TSA_MSG_FINAL_REPLY)
        return TSCLI_ERR_REPLY_FLAG;

    const unsigned char* in = reply.data();
    // If the reply does not parse, response is null, and TokenFromTsResponse then reports that it
    // is not a response.
    TsRespPtr response(d2i_TS_RESP(nullptr, &in, static_cast<long>(reply.size())));
    return TokenFromTsResponse(response.get(), request.get(), token, signer);
}

bool CTimeStampCli::IsTimeStampToken(PKCS7* token)
{
    if (token == nullptr || !PKCS7_type_is_signed(token))
        return false;
    STACK_OF(PKCS7_SIGNER_INFO)* signerInfos = PKCS7_get_signer_info(token);
    // A token must have exactly one signer. That signer's content-type attribute must name
    // TSTInfo.
    if (sk_PKCS7_SIGNER_INFO_num(signerInfos) != 1)
        return false;
    const ASN1_TYPE* contentType = PKCS7_get_signed_attribute(sk_PKCS7_SIGNER_INFO_value(signerInfos, 0),
                                                              NID_pkcs9_contentType);
    return contentType != nullptr && contentType->type == V_ASN1_OBJECT &&
           OBJ_cmp(contentType->value.object, OBJ_nid2obj(NID_id_smime_ct_TSTInfo)) == 0;
}

int CTimeStampCli::VerifyToken(const void* data, int length, PKCS7* token, int64_t* time, X509** signer, char* xml,
                               int xmlSize)
{
    if (signer != nullptr)
        *signer = nullptr;
    BioPtr source = OpenData(data, length);
    if (source == nullptr)
        return TSCLI_ERR_OPEN_DATA;
    return VerifyToken(source.get(), token, time, signer, xml, xmlSize);
}

int CTimeStampCli::VerifyToken(BIO* source, PKCS7* token, int64_t* time, X509** signer, char* xml, int xmlSize)
{
    if (signer != nullptr)
        *signer = nullptr;
    if (source == nullptr)
        return TSCLI_ERR_OPEN_DATA;
    // A null or non-signed token, or one whose content is not a TSTInfo, yields no info.
    TstInfoPtr info(token != nullptr && PKCS7_type_is_signed(token) ? PKCS7_to_TS_TST_INFO(token) : nullptr);
    if (info == nullptr)
        return TSCLI_ERR_NO_TSTINFO;

    // The XML and the time are filled before the imprint is checked. They therefore hold the
    // token's values even when verification then fails.
    if (xml != nullptr)
        TsInfoToXml(xml, xmlSize, info.get());
    if (time != nullptr)
        *time = GeneralizedTimeToTime(TS_TST_INFO_get_time(info.get()));

    TS_MSG_IMPRINT* tokenImprint = TS_TST_INFO_get_msg_imprint(info.get());
    X509_ALGOR* algorithm = tokenImprint != nullptr ? TS_MSG_IMPRINT_get_algo(tokenImprint) : nullptr;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // The data's digest is recomputed with the token's own algorithm. It is then wrapped in an
    // imprint for CheckTsResponse, which gets no response and no nonce.
    if (int code = ComputeTokenImprint(source, algorithm, digest, &digestLength); code != 0)
        return code;

    ImprintPtr imprint(TS_MSG_IMPRINT_new());
    if (imprint == nullptr || TS_MSG_IMPRINT_set_algo(imprint.get(), algorithm) != 1 ||
        TS_MSG_IMPRINT_set_msg(imprint.get(), digest, static_cast<int>(digestLength)) != 1)
        return TSCLI_ERR_OPEN_DATA;
    X509* rawSigner = nullptr;
    if (int code = CheckTsResponse(nullptr, token, nullptr, imprint.get(), &rawSigner); code != 0)
        return code;
    X509Ptr checkedSigner(rawSigner);
    // A token kept since it was made may be old; one dated ahead of this clock was never sound.
    int code = CheckTokenTime(info.get(), checkedSigner.get(), std::time(nullptr), false);
    // The signer check runs only when the time check passed.
    if (code == 0)
        code = CheckTokenSigner(token);
    // The signer is handed out whenever the signature check succeeded, even when the time or
    // signer check then failed.
    if (signer != nullptr)
        *signer = checkedSigner.release();
    return code;
}
