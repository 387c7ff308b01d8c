// Numbers in the program's texts (lists, settings, the init file), read as the older program
// read them.
#pragma once
#include <optional>
#include <string>

namespace updatra {

// The number at the start of the text: blanks skipped, then a sign, digits, a fraction and an
// exponent for as long as they go on; 0 when there is none.
double LeadingNumber(const std::string& text);
// The whole text as a number, blanks allowed around it and nothing else.
std::optional<double> WholeNumber(const std::string& text);
// The nearest integer, a half to the even neighbour; none outside [min, max].
std::optional<long long> Rounded(double value, long long min, long long max);

}  // namespace updatra
