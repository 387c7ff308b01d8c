// Where the basket server is found on the session bus, and its result codes.
#pragma once

#include <cstdint>

namespace batchor {

inline constexpr const char* BUS_NAME = "com.vantorel.Lumadex.Batchor";
inline constexpr const char* OBJECT_PATH = "/com/vantorel/Lumadex/WrapperCom2";
inline constexpr const char* METHOD_INTERFACE = "com.vantorel.Lumadex.IWrapperCom2";

enum : int {
  BASKET_OK = 0,
  NO_SERVICE = 6004,        // the signing service could not be reached for the document check
  BAD_ARGUMENT = 6005,      // an argument out of range, or a document refused
  NOT_EXPECTED = 6014,      // no document is expected
  ALREADY_OPEN = 6016,      // a basket is open, or the last one was not closed
  SIGNING_RUNS = 6017,      // a review is shown
  NOT_COMPLETE = 6018,      // fewer documents written than announced, or no basket
  STOPPED = 6019,           // the signing stopped; nothing is returned
  MORE_FOLLOW = 6020,       // a signed document, and more follow
  LAST_ONE = 6021,          // the last signed document, or none left
  NONE_FOUND = 6023,        // signed documents counted but none in the list
  CANCELLED = 6024,         // the user cancelled the review
  KIND_OUT_OF_RANGE = -1,   // the document check reported an unknown kind
};

// A content document is refused above this size, so that its signed result (base64, with the
// envelope) still fits in one bus message; a signed result above MAX_SIGNED_BYTES is not sent.
inline constexpr int64_t MAX_CONTENT_BYTES = 45LL * 1024 * 1024;
inline constexpr int64_t MAX_SIGNED_BYTES = 64LL * 1024 * 1024 - 4096;

}  // namespace batchor
