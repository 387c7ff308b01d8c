// The "Test" switch: a small client of the running (or bus-started) service that logs on,
// encrypts eight bytes and opens them again, and shows the last result code.
#pragma once

namespace wrapperservice {

// The process's exit code: 0 when the test ran to its end, 1 when the service could not be reached
// (no bus, no service) or its logon or the open call got no answer.
int RunTestClient();

}  // namespace wrapperservice
