// The "Test" switch: a small client of the running (or bus-started) service that logs on,
// encrypts eight bytes and opens them again, and shows the last result code.
#pragma once

namespace wrapperservice {

// The process's exit code.
int RunTestClient();

}  // namespace wrapperservice
