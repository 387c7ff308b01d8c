/*
 * Reads numbers out of text. LeadingNumber takes the longest numeric start of a text, with "d" or
 * "D" also accepted as the exponent mark. WholeNumber accepts only a text that is a plain number
 * from end to end. Rounded turns a double into an integer within given bounds.
 */
#include "updater/Numbers.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

namespace updatra {
namespace {

// The cast keeps isdigit defined for bytes above 127.
bool IsDigit(char c) { return isdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

double LeadingNumber(const std::string& text) {
  size_t i = text.find_first_not_of(" \t");
  if (i == std::string::npos) return 0;
  size_t start = i;
  if (text[i] == '+' || text[i] == '-') ++i;
  size_t mantissa = i;
  while (i < text.size() && IsDigit(text[i])) ++i;
  bool integerDigits = i > mantissa;
  bool fractionDigits = false;
  if (i < text.size() && text[i] == '.') {
    size_t fraction = ++i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    fractionDigits = i > fraction;
  }
  // A bare sign or point, as in "-.", gives 0.
  if (!integerDigits && !fractionDigits) return 0;
  size_t end = i;
  // The exponent counts only when digits follow it: "12e" reads 12, and "1.5d2" reads 150 once "d"
  // becomes "e".
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E' || text[i] == 'd' || text[i] == 'D')) {
    size_t e = i + 1;
    if (e < text.size() && (text[e] == '+' || text[e] == '-')) ++e;
    size_t exponent = e;
    while (e < text.size() && IsDigit(text[e])) ++e;
    if (e > exponent) end = e;
  }
  std::string number = text.substr(start, end - start);
  std::replace_if(number.begin(), number.end(), [](char c) { return c == 'd' || c == 'D'; }, 'e');
  return std::strtod(number.c_str(), nullptr);
}

std::optional<double> WholeNumber(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::nullopt;
  std::string core = text.substr(first, text.find_last_not_of(" \t") - first + 1);
  // Only digits, signs and points may appear, so "1e3", "inf" and hexadecimal texts give none.
  if (!std::all_of(core.begin(), core.end(), [](char c) { return IsDigit(c) || c == '+' || c == '-' || c == '.'; }))
    return std::nullopt;
  char* end = nullptr;
  double value = std::strtod(core.c_str(), &end);
  // strtod must use the whole text: "1-2" and "+" give none.
  if (end == core.c_str() || *end != '\0') return std::nullopt;
  return value;
}

std::optional<long long> Rounded(double value, long long min, long long max) {
  if (!std::isfinite(value)) return std::nullopt;
  double r = std::nearbyint(value);  // the default rounding mode goes to the even neighbour
  // The bounds are checked before the cast, so the cast never leaves the range of long long.
  if (r < static_cast<double>(min) || r > static_cast<double>(max)) return std::nullopt;
  return static_cast<long long>(r);
}

}  // namespace updatra
