// One HTTP POST for tests that talk to the loopback peers directly, bypassing the product's
// own clients.
#pragma once

#include <string>
#include <vector>

namespace lumadex::testsupport {

// POSTs body with the given Content-Type and returns the answer's body whatever its status,
// which goes to *status (0 when no answer came). Gives up after timeoutSeconds.
std::vector<unsigned char> HttpPost(const std::string& url, const std::string& contentType,
                                    const std::vector<unsigned char>& body, long* status,
                                    long timeoutSeconds = 30);

}  // namespace lumadex::testsupport
