#include "service/ExecLines.h"

#include <string_view>

namespace wrapperservice {

namespace {

// The word as the reader splits it off its line. The bus and a desktop take a double-quoted word
// with ", \, ` and $ behind a backslash, a desktop with each '%' doubled besides (a lone one
// starts a field code); Nemo splits as g_shell_parse_argv does, and its single quotes take every
// byte as it is, a quote of the path written '\''.
std::string QuotedWord(const std::string& path, ExecReader reader)
{
    if (reader == ExecReader::NEMO) {
        if (path.find('%') != std::string::npos) return {};
        std::string word = "'";
        for (char c : path) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return word + "'";
    }
    std::string word = "\"";
    for (char c : path) {
        if (c == '"' || c == '\\' || c == '`' || c == '$') word += '\\';
        word += c;
        if (c == '%' && reader == ExecReader::DESKTOP) word += '%';
    }
    return word + "\"";
}

// Each reader first undoes the key file's escapes (\\, \n, \r, \t, \s; any other escape makes it
// drop the file or the key), then splits the value.
std::string KeyFileEscaped(const std::string& value)
{
    std::string escaped;
    for (char c : value) {
        if (c == '\\') escaped += "\\\\";
        else if (c == '\n') escaped += "\\n";
        else if (c == '\r') escaped += "\\r";
        else escaped += c;
    }
    return escaped;
}

std::optional<std::string> KeyFileUnescaped(const std::string& value)
{
    std::string text;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            text += value[i];
            continue;
        }
        if (++i == value.size()) return std::nullopt;
        switch (value[i]) {
            case '\\': text += '\\'; break;
            case 'n': text += '\n'; break;
            case 'r': text += '\r'; break;
            case 't': text += '\t'; break;
            case 's': text += ' '; break;
            default: return std::nullopt;
        }
    }
    return text;
}

}  // namespace

std::string ExecValue(const std::string& path, ExecReader reader, const std::string& rest)
{
    const std::string word = QuotedWord(path, reader);
    return word.empty() ? std::string() : KeyFileEscaped(word + rest);
}

std::optional<ExecWord> ReadExecWord(const std::string& value, ExecReader reader)
{
    const std::optional<std::string> text = KeyFileUnescaped(value);
    if (!text) return std::nullopt;
    // The shell's rules, as each reader splits a line: single quotes keep every byte; in double
    // quotes a backslash escapes ", \, `, $ and a line break (which it removes), elsewhere any
    // byte; the word ends at a blank outside quotes.
    const std::string& s = *text;
    std::string word;
    size_t i = 0;
    for (; i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n'; ++i) {
        if (s[i] == '\'') {
            const size_t close = s.find('\'', i + 1);
            if (close == std::string::npos) return std::nullopt;
            word += s.substr(i + 1, close - i - 1);
            i = close;
        } else if (s[i] == '"') {
            for (++i; i < s.size() && s[i] != '"'; ++i) {
                if (s[i] == '\\' && i + 1 < s.size() && std::string_view("\"\\`$\n").find(s[i + 1]) != std::string::npos) {
                    if (s[++i] != '\n') word += s[i];
                } else {
                    word += s[i];
                }
            }
            if (i == s.size()) return std::nullopt;
        } else if (s[i] == '\\') {
            if (++i == s.size()) return std::nullopt;
            if (s[i] != '\n') word += s[i];
        } else {
            word += s[i];
        }
    }
    if (word.empty()) return std::nullopt;
    if (reader == ExecReader::DESKTOP) {
        // A desktop's "%%" is one '%'.
        std::string once;
        for (size_t at = 0; at < word.size(); ++at) {
            once += word[at];
            if (word[at] == '%' && at + 1 < word.size() && word[at + 1] == '%') ++at;
        }
        word = once;
    }
    return ExecWord{word, s.substr(i)};
}

}  // namespace wrapperservice
