/*
 * Fetches one URL with a GET through CSslConnection. It passes the caller's per-wait and overall
 * time limits in milliseconds and caps the kept reply one byte above maxBytes. A failure of Open
 * or SendRequest is reported with the connection's error text and code. A status outside 200–299
 * is reported as "HTTP" and its number, and a body longer than maxBytes as too large. Every false
 * return leaves body empty, because it is cleared on entry and again after an oversized read.
 */
#include "engines/common/UrlDownload.h"

#include "engines/common/SslConnection.h"

#include <algorithm>
#include <climits>

namespace {

// Clamps to 0..INT_MAX/1000 before multiplying so the product fits an int: 15 gives 15000, a
// negative value gives 0, and anything above 2147483 seconds gives 2147483000.
int Milliseconds(long seconds)
{
    return static_cast<int>(std::clamp<long>(seconds, 0, INT_MAX / 1000) * 1000);
}

}  // namespace

bool UrlDownload(const std::string& url, const UrlDownloadLimits& limits, std::string* body, std::string* error)
{
    body->clear();
    CSslConnection connection(url.c_str(), 0);
    connection.SetTimeout(Milliseconds(limits.connectTimeoutSeconds));
    connection.SetOverallTimeout(Milliseconds(limits.totalTimeoutSeconds));
    // One byte more than allowed tells a body over the limit from one just at it.
    connection.SetReplyLimit(limits.maxBytes + 1);
    if (!connection.Open() || !connection.SendRequest(nullptr, 0, nullptr, 0, nullptr)) {
        if (error)
            *error = connection.LastErrorText() + " (" + std::to_string(connection.LastErrorCode()) + ")";
        return false;
    }
    long status = connection.StatusCode();
    if (status < 200 || status >= 300) {
        if (error)
            *error = "HTTP " + std::to_string(status);
        return false;
    }
    // ReadAll fills at most size bytes and sets size to the count read, so resizing back trims the
    // unused tail. With maxBytes 1000 a 1000-byte reply passes, and a 1001-byte one reads 1001 and
    // fails.
    body->resize(limits.maxBytes + 1);
    size_t size = body->size();
    connection.ReadAll(body->data(), &size);
    body->resize(size);
    if (size > limits.maxBytes) {
        body->clear();
        if (error)
            *error = "risposta oltre il limite di " + std::to_string(limits.maxBytes) + " byte";
        return false;
    }
    return true;
}
