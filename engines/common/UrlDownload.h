// One HTTP(S) GET into memory, for the small files the library fetches on the user's request
// (the update server's answer, a configuration to deploy).
#pragma once
#include <cstddef>
#include <string>

struct UrlDownloadLimits {
  size_t maxBytes = 1 << 20;  // a larger body fails the download
  long connectTimeoutSeconds = 15;  // the connect, and each wait for the server
  long totalTimeoutSeconds = 60;
};

// GETs an http:// or https:// address through CSslConnection (server certificate and host name
// always checked, redirects followed, never from https:// to http://). True with the body when
// the server answered with a 2xx status; false on any transport, TLS or HTTP failure, or a body
// over the limit, with a short reason in error when given.
bool UrlDownload(const std::string& url, const UrlDownloadLimits& limits, std::string* body,
                 std::string* error = nullptr);
