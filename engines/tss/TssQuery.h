// The engine's time-stamp client: the shared RFC 3161 client with a query that reaches the
// authority over HTTP(S) as well as over the RFC 3161 TCP protocol.
#pragma once

#include <string>

#include "engines/common/TimeStampClient.h"

namespace tss {

constexpr int QUERY_TCP = 0;
constexpr int QUERY_HTTP = 1;

constexpr const char* TIMESTAMP_QUERY_HEADER = "Content-Type: application/timestamp-query";

class CTimeStampCli : public ::CTimeStampCli {
 public:
  // A time stamp of data from the authority at target: the URL when http is QUERY_HTTP, else
  // "address:port". timeoutSeconds bounds the whole exchange, over HTTP(S) (the send with its
  // answer) as over TCP (connect, send, receive); 0 or less means TSA_DEFAULT_TIMEOUT_MS. Only
  // a 2xx answer over HTTP(S) is taken as the authority's reply. The HTTP credentials, proxy
  // credentials and the client certificate's subject are used when not empty. length > 0: data is a buffer;
  // TSCLI_DATA_HEX_DIGEST: data is the hex text of a ready digest; otherwise a file path.
  // digestKind TSCLI_DIGEST_SHA1, TSCLI_DIGEST_RIPEMD160, else SHA-256. On success the token and
  // the signer certificate go to the non-null outputs and belong to the caller. 0 or a
  // TSCLI_ERR_ code.
  int Query(int http, const char* target, int timeoutSeconds, const char* user, const char* password,
            const char* proxyUser, const char* proxyPassword, const char* clientCertSubject, const void* data,
            int length, int digestKind, const char* policy, bool noNonce, bool certReq, PKCS7** token,
            X509** signer);

 private:
  struct HttpAccess;
  int ExchangeOverHttp(const char* url, int timeoutMs, const HttpAccess& access,
                       const std::vector<unsigned char>& request, std::vector<unsigned char>& reply);
  int ExchangeOverTcp(const char* server, int timeoutMs, const std::vector<unsigned char>& request,
                      std::vector<unsigned char>& reply);
};

}  // namespace tss
