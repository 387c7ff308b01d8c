// The RFC 3161 time-stamp client shared by the security library and the engines: requests, the
// RFC 3161 TCP exchange with an authority, the checks of replies and tokens, and a token's
// information as the text the verification report carries.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Result codes; 0 is success. Their texts belong to the library's result-code table.
constexpr int TSCLI_ERR_REQUEST = 20401;          // building or encoding the request
constexpr int TSCLI_ERR_SEND = 20402;
constexpr int TSCLI_ERR_RECEIVE = 20403;
constexpr int TSCLI_ERR_ERROR_MESSAGE = 20404;    // the authority answered with errorMsgRep
constexpr int TSCLI_ERR_REPLY_FLAG = 20405;       // neither finalMsgRep nor errorMsgRep
constexpr int TSCLI_ERR_NOT_A_RESPONSE = 20406;   // not a TimeStampResp, or no status
constexpr int TSCLI_ERR_STATUS = 20407;           // neither granted nor grantedWithMods
constexpr int TSCLI_ERR_REQUEST_VERSION = 20408;
constexpr int TSCLI_ERR_IMPRINT = 20409;          // digest of the data, or a hex digest's length
constexpr int TSCLI_ERR_NONCE = 20410;
constexpr int TSCLI_ERR_NO_TSTINFO = 20411;
constexpr int TSCLI_ERR_OPEN_DATA = 20413;        // data to verify, or the imprint to compare
constexpr int TSCLI_ERR_TOKEN_DIGEST = 20414;     // the token's imprint algorithm over the data
constexpr int TSCLI_ERR_NO_TOKEN = 20415;
constexpr int TSCLI_ERR_NOT_SIGNED = 20416;
constexpr int TSCLI_ERR_SIGNER_COUNT = 20417;     // not exactly one signer, or signer certificate
constexpr int TSCLI_ERR_DETACHED = 20418;
constexpr int TSCLI_ERR_TSTINFO_VERSION = 20419;
constexpr int TSCLI_ERR_IMPRINT_MISMATCH = 20420;
constexpr int TSCLI_ERR_NONCE_MISMATCH = 20421;
constexpr int TSCLI_ERR_TSA_NAME = 20422;
constexpr int TSCLI_ERR_SIGNATURE_TYPE = 20423;
constexpr int TSCLI_ERR_NO_DIGEST = 20424;        // no content digest, or no messageDigest
constexpr int TSCLI_ERR_DIGEST_STATE = 20425;
constexpr int TSCLI_ERR_MESSAGE_DIGEST = 20426;   // messageDigest differs from the content's
constexpr int TSCLI_ERR_SIGNER_KEY = 20427;
constexpr int TSCLI_ERR_SIGNATURE = 20428;
constexpr int TSCLI_ERR_DATA_SOURCE = 20429;      // data to stamp
// The dates of a token (CheckTokenTime, CheckTokenAfterSigning).
constexpr int TSCLI_ERR_OUTSIDE_VALIDITY = 20430;  // outside its signer certificate's validity
constexpr int TSCLI_ERR_CLOCK = 20431;             // not near this machine's clock, or ahead of it
constexpr int TSCLI_ERR_BEFORE_SIGNING = 20432;    // older than the signature it stamps
// The signer of a token (CheckTokenSigner).
constexpr int TSCLI_ERR_TSA_USAGE = 20433;         // not for time stamping alone (key usages, a CA)
constexpr int TSCLI_ERR_TSA_SIGNING_CERT = 20434;  // no signing-certificate attribute naming it

// Digest kinds of a request; any other value means SHA-256.
constexpr int TSCLI_DIGEST_SHA1 = 1;
constexpr int TSCLI_DIGEST_RIPEMD160 = 2;

// The data length that marks the data as the hex text of a ready digest.
constexpr int TSCLI_DATA_HEX_DIGEST = -2;

// Flags of an RFC 3161 TCP message.
constexpr int TSA_MSG_QUERY = 0;        // tsaMsg
constexpr int TSA_MSG_FINAL_REPLY = 5;  // finalMsgRep
constexpr int TSA_MSG_ERROR_REPLY = 6;  // errorMsgRep

// The largest reply body accepted from an authority; a length field above it fails the receive
// before anything is allocated. Real replies are a few kilobytes.
constexpr size_t TSA_MAX_MESSAGE_BODY = 1024 * 1024;
// How long one TCP exchange with the authority may last, from the connect to the reply's last byte.
constexpr int TSA_DEFAULT_TIMEOUT_MS = 20000;

class CTimeStampCli {
public:
    CTimeStampCli();
    virtual ~CTimeStampCli();
    CTimeStampCli(const CTimeStampCli&) = delete;
    CTimeStampCli& operator=(const CTimeStampCli&) = delete;

    // Time stamp of data from the authority at server ("host:port", "[v6 address]:port") over
    // the RFC 3161 TCP protocol. length > 0: data is a buffer of that many bytes;
    // TSCLI_DATA_HEX_DIGEST: data is the hex text of a ready digest; otherwise data is a file
    // path. policy may be null. On success the token and the signer certificate go to the
    // non-null outputs and belong to the caller. 0 or a TSCLI_ERR_ code.
    int QuerySocket(const char* server, const void* data, int length, int digestKind, const char* policy,
                    bool noNonce, bool certReq, PKCS7** token, X509** signer);

    // True when token is signed data with exactly one signer whose signed content type is
    // id-smime-ct-TSTInfo.
    static bool IsTimeStampToken(PKCS7* token);

    // Checks token against data (length > 0: a buffer, otherwise a file path): its signature,
    // its imprint against the data's digest with the token's algorithm, its date (CheckTokenTime
    // of a token kept) and then its signer (CheckTokenSigner). The trust of the signer
    // certificate is not checked here.
    // Optional outputs: the generation time (seconds since 1970, UTC), the signer certificate
    // (the caller's; given as well when only its date or its signer is wrong), the TsInfoToXml text.
    static int VerifyToken(const void* data, int length, PKCS7* token, int64_t* time, X509** signer, char* xml,
                           int xmlSize);
    // The same over data read to its end from a stream (the caller's).
    static int VerifyToken(BIO* data, PKCS7* token, int64_t* time, X509** signer, char* xml, int xmlSize);

    // Keeps the address and prepares a connection; the connect itself happens at the first
    // write, and starts the exchange's time. 1 when the address does not fit the 1024-byte
    // server text (nothing is kept then).
    int Connect(const char* server);
    // Closes the connection and forgets the address.
    void Close();
    // 0 all written, 1 failure.
    int WriteAll(const void* bytes, size_t count);
    // 0 all read, 1 failure (time-out included), 2 the stream ended early.
    int ReadAll(void* buffer, size_t count);
    // One RFC 3161 TCP message: length (body + 1), flag, body. 0 or 1.
    int SendTsaMessage(const unsigned char* body, size_t length, int flag);
    // 0, 1 (failure, a length field of 0, or a body above TSA_MAX_MESSAGE_BODY) or 2.
    int ReceiveTsaMessage(std::vector<unsigned char>& body, int* flag);
    // What the last failure of the calls above was, as the log says it; empty after a success.
    const char* LastFailure() const { return failure_; }

    // The bound of one exchange, connect, writes and reads together; TSA_DEFAULT_TIMEOUT_MS
    // unless set. Every wait also ends as soon as the call is given up (NetworkWait.h).
    void SetTimeout(int milliseconds) { timeoutMs_ = milliseconds > 0 ? milliseconds : TSA_DEFAULT_TIMEOUT_MS; }

private:
    bool EnsureConnected();
    bool Wait(short events);

    bool open_ = false;  // Connect was called and Close was not
    int socket_ = -1;    // connected once the first write needed it
    char server_[1024] = {};
    int timeoutMs_ = TSA_DEFAULT_TIMEOUT_MS;
    std::chrono::steady_clock::time_point deadline_;  // of the exchange, set at the connect
    const char* failure_ = "";
};

// The hex text of the digest (digestKind as QuerySocket takes it) of data (length > 0: a buffer,
// otherwise a file path), which a query then takes with TSCLI_DATA_HEX_DIGEST: for one request
// to several authorities, whose data is read once. 0, TSCLI_ERR_DATA_SOURCE or TSCLI_ERR_IMPRINT.
int HexDigestOfData(const void* data, int length, int digestKind, std::string* hex);

// The two ends of a query, whatever carries it to the authority. The request for data (length
// as QuerySocket takes it; digestKind TSCLI_DIGEST_SHA1, TSCLI_DIGEST_RIPEMD160, else SHA-256)
// goes to request (the caller's) and its DER to der. 0, TSCLI_ERR_DATA_SOURCE or CreateTsRequest's
// code, TSCLI_ERR_REQUEST when it cannot be encoded.
int EncodeTsQuery(const void* data, int length, int digestKind, const char* policy, bool noNonce, bool certReq,
                  TS_REQ** request, std::vector<unsigned char>* der);
// The token of the authority's response to request (null when the reply was no response): granted
// (with or without modifications), checked against the request's imprint and nonce, dated as a
// token received now (CheckTokenTime) and signed by an authority (CheckTokenSigner). On success
// the token and the signer certificate go to the non-null outputs and belong to the caller. 0,
// TSCLI_ERR_NOT_A_RESPONSE, TSCLI_ERR_STATUS, CheckTsResponse's, CheckTokenTime's or
// CheckTokenSigner's code.
int TokenFromTsResponse(TS_RESP* response, TS_REQ* request, PKCS7** token, X509** signer);

// A new request (version 1, imprint, optional policy, nonce unless switched off, certReq) for
// the bytes of data, or, when data is null, for the hex digest text (two digits a byte, either
// case, ":" allowed between bytes). md null means SHA-1. 0, TSCLI_ERR_REQUEST,
// TSCLI_ERR_REQUEST_VERSION, TSCLI_ERR_IMPRINT or TSCLI_ERR_NONCE.
int CreateTsRequest(TS_REQ** request, BIO* data, const char* hexDigest, const EVP_MD* md, const char* policy,
                    bool noNonce, bool certReq);

// The digest of all of data, or the decoded hexDigest, which must be exactly md's size. digest
// needs EVP_MAX_MD_SIZE bytes. 0 or TSCLI_ERR_IMPRINT.
int ComputeImprint(BIO* data, const char* hexDigest, const EVP_MD* md, unsigned char* digest, unsigned int* length);

// The random bits of a request's nonce.
constexpr int TSCLI_NONCE_BITS = 64;

// A random non-negative INTEGER of the given size in bits (at most 160); null on failure.
ASN1_INTEGER* CreateNonce(int bits);

// Checks the token (of response when given, else token) against the imprint the request
// carried, its algorithm and its bytes alike, and, when nonce is given, the nonce. 0 or TSCLI_ERR_NO_TSTINFO .. TSCLI_ERR_SIGNATURE.
int CheckTsResponse(TS_RESP* response, PKCS7* token, const ASN1_INTEGER* nonce, TS_MSG_IMPRINT* imprint,
                    X509** signer);

// Signed-data checks of a token (one signer, one signer certificate in the token, content
// present) and its signature; the signer certificate goes to signer on success.
int VerifyTokenSignature(PKCS7* token, X509** signer);
// The signature of one signer over the content read through content (the chain that
// PKCS7_dataInit gave, read to its end).
int VerifyTokenSignerInfo(BIO* content, PKCS7* token, PKCS7_SIGNER_INFO* signerInfo, X509* cert);

// The digest of all of data with the token's imprint algorithm. 0 or TSCLI_ERR_TOKEN_DIGEST.
int ComputeTokenImprint(BIO* data, const X509_ALGOR* algorithm, unsigned char* digest, unsigned int* length);

// The date of a token whose signature was checked, cert its signer's certificate. It must lie
// inside the certificate's validity (TSCLI_ERR_OUTSIDE_VALIDITY), and never more than
// CLOCK_TOLERANCE_SECONDS ahead of now; a token received now (receivedNow) not more than that
// behind now either (TSCLI_ERR_CLOCK). The chain of the certificate is not looked at. 0 or the code.
int CheckTokenTime(const TS_TST_INFO* info, const X509* cert, int64_t now, bool receivedNow);
// The same for a token alone: its TSTInfo and its one signer certificate (TSCLI_ERR_NO_TSTINFO,
// TSCLI_ERR_SIGNER_COUNT without them).
int CheckTokenTime(PKCS7* token, int64_t now, bool receivedNow);
// The one signer certificate of a token, whose signature was checked, is a time-stamping
// authority's: it carries a critical extendedKeyUsage with id-kp-timeStamping and nothing else, a
// keyUsage, when it has one, of digitalSignature or nonRepudiation and nothing else, and nothing
// that makes it a certificate authority's for OpenSSL (X509_check_ca: basicConstraints, or a CA's
// Netscape certificate types) (TSCLI_ERR_TSA_USAGE), and the signer names it as the first
// certificate of a signing-certificate attribute, version 1 or 2, and of each one it carries
// (TSCLI_ERR_TSA_SIGNING_CERT). 0 or the code; TSCLI_ERR_SIGNER_COUNT without one signer and its
// certificate.
int CheckTokenSigner(PKCS7* token);
// A token of tokenTime stamps a signature made at signingTime (0: the signature says nothing)
// only when it is not older, but for the clocks' difference. 0 or TSCLI_ERR_BEFORE_SIGNING.
int CheckTokenAfterSigning(int64_t tokenTime, int64_t signingTime);

// 0 when the token's nonce has the value of nonce, else TSCLI_ERR_NONCE_MISMATCH.
int CheckTsNonce(const TS_TST_INFO* info, const ASN1_INTEGER* nonce);
// 0 when the token names no authority, or names the certificate's subject or one of its
// subject alternative names; else TSCLI_ERR_TSA_NAME.
int CheckTsaName(TS_TST_INFO* info, const X509* cert);
// The index of name in names, or -1.
int FindGeneralName(const GENERAL_NAMES* names, const GENERAL_NAME* name);

// The token's information as seven report elements, cut to size - 1 characters and
// terminated. 1, or 0 without info.
int TsInfoToXml(char* buffer, int size, TS_TST_INFO* info);
// "1 secondi,millisecondi non specificati,microsecondi non specificati" and the like. 1.
int AccuracyToText(char* buffer, int size, const TS_ACCURACY* accuracy);
