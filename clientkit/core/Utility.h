// Static helpers for buffers, files, hexadecimal text, INI files and the settings registry.
#pragma once

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Registry.h"

namespace clientkit {

class CUtility {
public:
    virtual ~CUtility() = default;

    // The whole file; -1 for an empty path or any file error.
    static int ReadFileToBuffer(const std::string& path, std::vector<unsigned char>& out);
    // Writes the bytes (creating the file); append keeps what the file holds, otherwise the file
    // is replaced whole (written beside it and renamed). -1 for an empty path or any error.
    static int WriteBufferToFile(const std::string& path, const unsigned char* data, int64_t length, bool append);

    static int Base64EncodeBuffer(const unsigned char* data, int64_t length, std::string& text);
    // -1 when the text is refused.
    static int Base64DecodeBuffer(const char* text, int64_t length, std::vector<unsigned char>& data);

    // Two upper-case digits per byte, each followed by separator when it is not 0; with reverse
    // the finished text is reversed character by character.
    static std::string BytesToHex(const unsigned char* data, int64_t count, bool reverse, char separator);
    // Pairs of digits of either case, the separator skipped; any other character gives -1; an
    // unpaired last digit is ignored; with reverse the bytes come out in reverse order.
    static int HexToBytes(const std::string& text, std::vector<unsigned char>& data, bool reverse, char separator);

    static std::string ReadIniString(const std::string& section, const std::string& key, const std::string& file);
    static int WriteIniString(const std::string& value, const std::string& section, const std::string& key,
                              const std::string& file);

    // 1 when the key cannot be opened, 2 when the value is missing or larger than 4096 bytes.
    static int ReadRegistryValue(platform::Hive hive, const std::string& key, const std::string& name,
                                 std::vector<unsigned char>& data);
    // 2 when the value cannot be written.
    static int WriteRegistryValue(platform::Hive hive, const std::string& key, const std::string& name,
                                  platform::RegType type, const unsigned char* data, int64_t length);

    // Text bytes (UTF-8) to a string and back.
    static QString AnsiToBstr(const char* text, int64_t length);
    static std::string WideToAnsi(const QString& text);
};

}  // namespace clientkit
