#include "engines/tss/TssQuery.h"

#include <openssl/objects.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "engines/common/ModuleLog.h"
#include "engines/common/SslConnection.h"
#include "engines/common/TimeStampInternal.h"
#include "platform/AddressForDisplay.h"

namespace tss {
namespace {

using namespace tsclient;

constexpr int TRACE_ERROR = 1;
constexpr int TRACE_INFO = 3;

// Beyond this the log line is cut anyway.
constexpr size_t REPLY_TRACE_LIMIT = 1024;

// What came back instead of a response, as text: up to its first zero byte, other control bytes
// shown as '?' so that the log stays one readable line.
std::string ReplyAsText(const std::vector<unsigned char>& reply) {
  std::string text;
  for (unsigned char c : reply) {
    if (c == 0 || text.size() >= REPLY_TRACE_LIMIT) break;
    text += (c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F ? '?' : static_cast<char>(c);
  }
  return text;
}

bool Given(const char* text) { return text != nullptr && *text != '\0'; }

std::string AlgorithmName(TS_MSG_IMPRINT* imprint) {
  const ASN1_OBJECT* oid = nullptr;
  if (const X509_ALGOR* algorithm = imprint ? TS_MSG_IMPRINT_get_algo(imprint) : nullptr)
    X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
  char name[128] = "?";
  if (oid != nullptr) OBJ_obj2txt(name, sizeof name, oid, 0);
  return name;
}

// Why the authority's token was refused, where its code alone does not say it.
void LogRefusedToken(int code, TS_RESP* response, TS_REQ* request) {
  TS_TST_INFO* info = TS_RESP_get_tst_info(response);
  switch (code) {
    case TSCLI_ERR_IMPRINT_MISMATCH:
      ModuleLog(TRACE_ERROR, code, "TSQUERY impronta della marca diversa dalla richiesta (algoritmo %s, richiesto %s)",
                AlgorithmName(info ? TS_TST_INFO_get_msg_imprint(info) : nullptr).c_str(),
                AlgorithmName(TS_REQ_get_msg_imprint(request)).c_str());
      break;
    case TSCLI_ERR_TSA_USAGE:
      ModuleLog(TRACE_ERROR, code, "TSQUERY marca firmata da un certificato non abilitato alla marcatura temporale");
      break;
    case TSCLI_ERR_TSA_SIGNING_CERT:
      ModuleLog(TRACE_ERROR, code, "TSQUERY marca senza attributo signing certificate del suo firmatario");
      break;
    default:
      break;
  }
}

}  // namespace

struct CTimeStampCli::HttpAccess {
  const char* user;
  const char* password;
  const char* proxyUser;
  const char* proxyPassword;
  const char* clientCertSubject;
};

int CTimeStampCli::ExchangeOverHttp(const char* url, int timeoutMs, const HttpAccess& access,
                                    const std::vector<unsigned char>& request, std::vector<unsigned char>& reply) {
  ModuleLog(TRACE_INFO, 0, "TSQUERY richiesta via http URL:%s", platform::PeerAddressForDisplay(url ? url : "").c_str());
  CSslConnection connection(url, 1);
  // The time-out bounds every wait and the exchange as a whole: a server that trickles its
  // answer must not hold the caller longer than one that sends nothing.
  connection.SetTimeout(timeoutMs);
  connection.SetOverallTimeout(timeoutMs);
  if (Given(access.user)) connection.SetUser(access.user);
  if (Given(access.password)) connection.SetPassword(access.password);
  if (Given(access.proxyUser)) connection.SetProxyUser(access.proxyUser);
  if (Given(access.proxyPassword)) connection.SetProxyPassword(access.proxyPassword);
  if (Given(access.clientCertSubject)) connection.SetClientCertSubject(access.clientCertSubject);
  // One byte more than any reply accepted, to tell a reply at the limit from a longer one.
  connection.SetReplyLimit(TSA_MAX_MESSAGE_BODY + 1);

  if (!connection.Open() ||
      !connection.SendRequest(TIMESTAMP_QUERY_HEADER, -1, request.data(), request.size(), nullptr)) {
    // The whole answer is fetched while sending: a failure after the status line came is a
    // failure to read the reply.
    int code = connection.StatusCode() != 0 ? TSCLI_ERR_RECEIVE : TSCLI_ERR_SEND;
    ModuleLog(TRACE_ERROR, code, "TSQUERY errore http:%s (%u)", connection.LastErrorText().c_str(),
              connection.LastErrorCode());
    return code;
  }
  // What a server sends with another status is its own page, whatever bytes it holds.
  if (const long status = connection.StatusCode(); status < 200 || status > 299) {
    ModuleLog(TRACE_ERROR, TSCLI_ERR_RECEIVE, "TSQUERY errore http:stato HTTP %ld", status);
    return TSCLI_ERR_RECEIVE;
  }
  reply.resize(TSA_MAX_MESSAGE_BODY + 1);
  size_t size = reply.size();
  reply.resize(connection.ReadAll(reply.data(), &size));
  connection.Close();
  if (reply.empty()) return TSCLI_ERR_RECEIVE;
  if (reply.size() > TSA_MAX_MESSAGE_BODY) {
    ModuleLog(TRACE_ERROR, TSCLI_ERR_RECEIVE, "TSQUERY responso oltre %zu byte", TSA_MAX_MESSAGE_BODY);
    return TSCLI_ERR_RECEIVE;
  }
  return 0;
}

int CTimeStampCli::ExchangeOverTcp(const char* server, int timeoutMs, const std::vector<unsigned char>& request,
                                   std::vector<unsigned char>& reply) {
  ModuleLog(TRACE_INFO, 0, "TSQUERY richiesta via socket server:%s",
            platform::PeerAddressForDisplay(server ? server : "").c_str());
  SetTimeout(timeoutMs);
  if (Connect(server) != 0 || SendTsaMessage(request.data(), request.size(), TSA_MSG_QUERY) != 0) {
    ModuleLog(TRACE_ERROR, TSCLI_ERR_SEND, "TSQUERY errore socket:%s", LastFailure());
    return TSCLI_ERR_SEND;
  }
  int flag = -1;
  if (ReceiveTsaMessage(reply, &flag) != 0) {
    ModuleLog(TRACE_ERROR, TSCLI_ERR_RECEIVE, "TSQUERY errore socket:%s", LastFailure());
    return TSCLI_ERR_RECEIVE;
  }
  if (flag == TSA_MSG_ERROR_REPLY) return TSCLI_ERR_ERROR_MESSAGE;
  if (flag != TSA_MSG_FINAL_REPLY) return TSCLI_ERR_REPLY_FLAG;
  Close();
  return 0;
}

int CTimeStampCli::Query(int http, const char* target, int timeoutSeconds, const char* user, const char* password,
                         const char* proxyUser, const char* proxyPassword, const char* clientCertSubject,
                         const void* data, int length, int digestKind, const char* policy, bool noNonce,
                         bool certReq, PKCS7** token, X509** signer) {
  if (token != nullptr) *token = nullptr;
  if (signer != nullptr) *signer = nullptr;
  ModuleLog(TRACE_INFO, 0, "TSQUERY inizio");
  const int timeoutMs =
      timeoutSeconds > 0 && timeoutSeconds <= INT_MAX / 1000 ? timeoutSeconds * 1000 : TSA_DEFAULT_TIMEOUT_MS;

  auto run = [&]() -> int {
    TS_REQ* rawRequest = nullptr;
    std::vector<unsigned char> der;
    if (int code = EncodeTsQuery(data, length, digestKind, policy, noNonce, certReq, &rawRequest, &der); code != 0)
      return code;
    TsReqPtr request(rawRequest);

    std::vector<unsigned char> reply;
    const HttpAccess access{user, password, proxyUser, proxyPassword, clientCertSubject};
    int exchanged = http == QUERY_HTTP ? ExchangeOverHttp(target, timeoutMs, access, der, reply)
                                       : ExchangeOverTcp(target, timeoutMs, der, reply);
    if (exchanged != 0) return exchanged;

    const unsigned char* in = reply.data();
    TsRespPtr response(d2i_TS_RESP(nullptr, &in, static_cast<long>(reply.size())));
    if (response == nullptr) {
      ModuleLog(TRACE_INFO, TSCLI_ERR_NOT_A_RESPONSE, "TSQUERY responso:%s", ReplyAsText(reply).c_str());
      return TSCLI_ERR_NOT_A_RESPONSE;
    }
    const int code = TokenFromTsResponse(response.get(), request.get(), token, signer);
    LogRefusedToken(code, response.get(), request.get());
    return code;
  };

  int result = run();
  Close();
  ModuleLog(result == 0 ? TRACE_INFO : TRACE_ERROR, result, "TSQUERY fine");
  return result;
}

}  // namespace tss
