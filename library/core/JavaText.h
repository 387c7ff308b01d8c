// Texts between the library and a Java machine. The library's texts are UTF-8; the Java side
// is taken and made as UTF-16 (GetStringRegion, NewString), which carries every character as it
// is and leaves the modified UTF-8 of the JNI's "UTF" calls (two-unit NUL, supplementary
// characters as surrogate pairs) out of the way.
#pragma once
#include <string>
#include <string_view>

// The library's text for the Java machine. A byte that begins no valid UTF-8 sequence (older
// 8-bit text, a sequence cut short) stands for its Latin-1 character, so nothing is dropped and
// the Java machine never sees malformed input.
std::u16string LibraryTextToJava(std::string_view text);

// A Java string's characters for the library, in UTF-8; an unpaired surrogate becomes U+FFFD.
// The result is sized before it is filled, so a secret leaves no partial copies behind in freed
// memory.
std::string JavaTextToLibrary(std::u16string_view text);
