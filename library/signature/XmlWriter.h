// A small builder of XML text: printf-like appends whose text arguments are always escaped, so
// that names, engine texts and result texts can never break the markup around them.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

// The text made safe for element content and for attribute values in double or single quotes:
// & < > " ' become entity references; bytes that are not well-formed UTF-8, and characters that
// XML 1.0 does not allow (control characters other than tab, line feed and carriage return,
// U+FFFE, U+FFFF), become '?'.
std::string EscapeXml(std::string_view text);

// printf into out.
void AppendFormat(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

namespace xml_writer_detail {

inline std::string Prepare(const char* text)
{
    return EscapeXml(text ? std::string_view(text) : std::string_view());
}
inline std::string Prepare(const std::string& text)
{
    return EscapeXml(text);
}
inline std::string Prepare(std::string_view text)
{
    return EscapeXml(text);
}
template <class T>
    requires std::is_arithmetic_v<T>
T Prepare(T value)
{
    return value;
}
template <class T>
    requires std::is_enum_v<T>
int Prepare(T value)
{
    return static_cast<int>(value);
}

inline const char* Pass(const std::string& text)
{
    return text.c_str();
}
template <class T>
    requires std::is_arithmetic_v<T>
T Pass(T value)
{
    return value;
}

}  // namespace xml_writer_detail

// Appends format with its arguments: every text argument is escaped first, numbers are written
// as the format says. Ready XML from another writer is appended to out directly instead.
template <class... Args>
void AppendXml(std::string& out, const char* format, const Args&... args)
{
    using namespace xml_writer_detail;
    auto prepared = std::make_tuple(Prepare(args)...);
    std::apply([&](const auto&... values) { AppendFormat(out, format, Pass(values)...); }, prepared);
}
