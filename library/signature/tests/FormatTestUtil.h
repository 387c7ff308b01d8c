// Helpers shared by the tests of the envelope formats: bytes in files and streams, and the
// fixture makers of testing/fixtures.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <openssl/bio.h>

#include "testing/TestPki.h"

namespace formattest {

using Bytes = std::vector<unsigned char>;

inline Bytes ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
}

inline Bytes ToBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

inline std::string ToText(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Everything left in the stream.
inline Bytes ReadAll(BIO* bio) {
    Bytes out;
    unsigned char block[4096];
    int got;
    while ((got = BIO_read(bio, block, sizeof block)) > 0)
        out.insert(out.end(), block, block + got);
    return out;
}

// Runs testing/fixtures/<script> with the system's Python; the test fails when it does not
// succeed.
inline void RunFixtureMaker(const std::string& script, const std::vector<std::string>& options) {
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(LUMADEX_SOURCE_DIR) + "/testing/fixtures/" + script};
    argv.insert(argv.end(), options.begin(), options.end());
    int status = -1;
    lumadex::testsupport::RunTool(argv, &status);
    EXPECT_EQ(status, 0) << script;
}

}  // namespace formattest
