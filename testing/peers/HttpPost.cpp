/*
 * Sends one POST through libcurl's easy interface. The body goes as a pointer with an explicit
 * size, Collect gathers the answer's bytes into a vector, and the status code is read only after
 * libcurl reports a completed transfer. When libcurl cannot be set up or the transfer fails,
 * *status stays 0 and the function returns whatever bytes had arrived.
 */
#include "testing/peers/HttpPost.h"

#include <curl/curl.h>

namespace lumadex::testsupport {
namespace {

// libcurl write callback: appends each chunk to the vector given as user data and returns the full
// byte count, since any other return value makes libcurl abort the transfer.
size_t Collect(char* data, size_t size, size_t count, void* user)
{
    auto* out = static_cast<std::vector<unsigned char>*>(user);
    out->insert(out->end(), data, data + size * count);
    return size * count;
}

}  // namespace

std::vector<unsigned char> HttpPost(const std::string& url, const std::string& contentType,
                                    const std::vector<unsigned char>& body, long* status, long timeoutSeconds)
{
    std::vector<unsigned char> answer;
    *status = 0;
    CURL* curl = curl_easy_init();
    if (curl == nullptr)
        return answer;
    curl_slist* headers = curl_slist_append(nullptr, ("Content-Type: " + contentType).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    // With an explicit size the body is sent byte for byte, zero bytes included; without it
    // libcurl would take the body as a C string and stop at the first zero.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The peers are on this machine; a proxy from the environment must not get in between.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return answer;
}

}  // namespace lumadex::testsupport
