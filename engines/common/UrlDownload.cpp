#include "engines/common/UrlDownload.h"

#include <curl/curl.h>

#include <mutex>

namespace {

struct Sink {
  std::string* body;
  size_t maxBytes;
  bool overflow = false;
};

size_t Collect(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  if (sink->body->size() + n > sink->maxBytes) {
    sink->overflow = true;
    return 0;  // makes curl end the transfer with a write error
  }
  sink->body->append(data, n);
  return n;
}

void StartCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

bool UrlDownload(const std::string& url, const UrlDownloadLimits& limits, std::string* body, std::string* error) {
  body->clear();
  StartCurl();
  CURL* curl = curl_easy_init();
  if (!curl) {
    if (error) *error = "curl_easy_init";
    return false;
  }
  Sink sink{body, limits.maxBytes};
  char curlError[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, limits.connectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, limits.totalTimeoutSeconds);
  // Called from threads of programs that may have their own signal handling.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBytes));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlError);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);

  bool ok = rc == CURLE_OK && status >= 200 && status < 300;
  if (!ok) {
    if (error) {
      if (sink.overflow || rc == CURLE_FILESIZE_EXCEEDED)
        *error = "risposta oltre il limite di " + std::to_string(limits.maxBytes) + " byte";
      else if (rc != CURLE_OK)
        *error = curlError[0] ? curlError : curl_easy_strerror(rc);
      else
        *error = "HTTP " + std::to_string(status);
    }
    body->clear();
  }
  return ok;
}
