// Whether this test program is built with the sanitizers (scripts/sanitize.sh). There every
// allocation and free walks its whole stack, which makes a call that allocates much tens of times
// slower than TimeScale() says: a test that repeats library calls over a long table runs there the
// rows that meet each boundary of the code under test, and leaves the rest, and its own checks of
// what the sanitizers do not watch, to the ordinary build. Every test keeps the common time-out.
#pragma once

namespace lumadex::testsupport {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool SANITIZED_BUILD = true;
#elif defined(__has_feature)
inline constexpr bool SANITIZED_BUILD = __has_feature(address_sanitizer);
#else
inline constexpr bool SANITIZED_BUILD = false;
#endif

}  // namespace lumadex::testsupport
