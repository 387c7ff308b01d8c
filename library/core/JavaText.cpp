/*
 * Converts text between the library's UTF-8 and Java's UTF-16 without failing on any input.
 * LibraryTextToJava walks the bytes with SequenceAt, which checks one sequence, and
 * DecodeSequence, which only assembles the bits of a sequence already checked; a byte that starts
 * no valid sequence passes through as its Latin-1 value, and code points from U+10000 up become
 * surrogate pairs. JavaTextToLibrary runs the same code-point step twice, first to count bytes,
 * then to fill them.
 */
#include "library/core/JavaText.h"

namespace {

// The length of the valid UTF-8 sequence at the start of the text; 0 when none starts there,
// also when the end of the text cuts a sequence short.
int SequenceAt(std::string_view text) {
  // Precondition: the text is not empty; the only caller loops while it is not.
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return 1;
  int length = 0;
  // The second byte's range is narrower after some leads: it excludes overlong forms, encoded
  // surrogates and code points above U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // E0 needs a second byte from A0 (below that is overlong), ED at most 9F (surrogates), F0 from
    // 90 (overlong), and F4 at most 8F (at most U+10FFFF). Leads C0, C1 and F5 to FF fall to the
    // else branch and give 0.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (int i = 1; i < length; ++i) {
    if (static_cast<std::size_t>(i) >= text.size()) return 0;
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < low || byte > high) return 0;
    // Only the second byte has a narrowed range; every later byte takes the full continuation
    // range.
    low = 0x80;
    high = 0xBF;
  }
  return length;
}

char32_t DecodeSequence(std::string_view text, int length) {
  const auto lead = static_cast<unsigned char>(text[0]);
  // Example: E2 82 AC gives 0x2 from the lead, then (0x2<<6)|0x02 = 0x82, then (0x82<<6)|0x2C =
  // 0x20AC.
  char32_t code = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
  for (int i = 1; i < length; ++i) code = (code << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return code;
}

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::u16string LibraryTextToJava(std::string_view text) {
  std::u16string result;
  result.reserve(text.size());
  while (!text.empty()) {
    const int length = SequenceAt(text);
    if (length == 0) {
      // A lone E9 byte, say, becomes U+00E9.
      result.push_back(static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    const char32_t code = DecodeSequence(text, length);
    // Example: U+1F600 leaves 0xF600, so the high unit is 0xD800+0x3D = D83D and the low unit is
    // 0xDC00+0x200 = DE00.
    if (code >= 0x10000) {
      result.push_back(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
      result.push_back(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    } else {
      result.push_back(static_cast<char16_t>(code));
    }
    text.remove_prefix(length);
  }
  return result;
}

std::string JavaTextToLibrary(std::u16string_view text) {
  // Each step yields one code point and the number of units it took.
  auto next = [&text](std::size_t i, char32_t& code) -> std::size_t {
    const char16_t unit = text[i];
    if (IsHighSurrogate(unit) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      code = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      return 2;
    }
    // An unpaired surrogate becomes U+FFFD, which then takes 3 bytes in both passes.
    code = (IsHighSurrogate(unit) || IsLowSurrogate(unit)) ? 0xFFFD : unit;
    return 1;
  };
  auto bytesOf = [](char32_t code) -> std::size_t { return code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4; };

  // Both passes share next and bytesOf, so the counted size always matches the bytes written.
  std::size_t size = 0;
  char32_t code = 0;
  for (std::size_t i = 0; i < text.size();) {
    i += next(i, code);
    size += bytesOf(code);
  }
  std::string result(size, '\0');
  std::size_t at = 0;
  for (std::size_t i = 0; i < text.size();) {
    i += next(i, code);
    const std::size_t length = bytesOf(code);
    static constexpr unsigned char LEADS[] = {0, 0x00, 0xC0, 0xE0, 0xF0};
    // Continuation bytes are filled from the end, and the loop leaves only the top bits in code
    // for the lead. For U+20AC that gives AC, 82, then E0|2 = E2; LEADS[1] is 0, so ASCII passes
    // through unchanged.
    for (std::size_t k = length - 1; k > 0; --k) {
      result[at + k] = static_cast<char>(0x80 | (code & 0x3F));
      code >>= 6;
    }
    result[at] = static_cast<char>(LEADS[length] | code);
    at += length;
  }
  return result;
}
