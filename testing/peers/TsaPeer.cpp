/*
 * Runs the time-stamp peer script as a child process and drives it with one command line per Serve
 * call, while LastRequest decodes the text that Command returns. Byte arguments travel as
 * lowercase hex both ways, with "-" standing for an empty buffer. The ports come from the peer's
 * first line, which must read "PORTS http tcp".
 */
#include "testing/peers/TsaPeer.h"

#include <cstdio>
#include <stdexcept>

namespace lumadex::testsupport {
namespace {

// Debian's own interpreter: the one on PATH may be a slower pyenv shim.
constexpr const char* PYTHON = "/usr/bin/python3";

// Two digits per byte, high nibble first: {0x0A, 0xFF} gives "0aff". An empty buffer becomes "-"
// so the command still has a token in its place.
std::string ToHex(const std::vector<unsigned char>& bytes)
{
    if (bytes.empty())
        return "-";
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : bytes) {
        hex += DIGITS[b >> 4];
        hex += DIGITS[b & 0x0F];
    }
    return hex;
}

std::vector<unsigned char> FromHex(const std::string& hex)
{
    std::vector<unsigned char> bytes;
    if (hex == "-")
        return bytes;
    // Only whole pairs are read, so a trailing odd digit is dropped, and a pair that starts with a
    // non-hex character makes std::stoi throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

}  // namespace

TsaPeer::TsaPeer(const TestPki& pki, std::chrono::milliseconds startTimeout)
    : pki_(pki),
      process_({PYTHON, LUMADEX_TSA_PEER_SCRIPT, "--cert", pki.CertPem("tsa"), "--key", pki.KeyPem("tsa"), "--certs",
                pki.CertPem("ca")},
               startTimeout)
{
    // Both numbers must parse. Otherwise the peer's whole first line goes into the exception, so a
    // failed start shows what the peer printed.
    if (std::sscanf(process_.FirstLine().c_str(), "PORTS %d %d", &httpPort_, &tcpPort_) != 2)
        throw std::runtime_error("time-stamp peer said: " + process_.FirstLine());
}

std::string TsaPeer::HttpUrl() const
{
    return "http://127.0.0.1:" + std::to_string(httpPort_) + "/";
}

std::string TsaPeer::TcpAddress() const
{
    return "127.0.0.1:" + std::to_string(tcpPort_);
}

void TsaPeer::ServeTimeStamps(int httpStatus)
{
    process_.Command("tsa " + std::to_string(httpStatus));
}

void TsaPeer::ServeForged(long shiftSeconds, bool echoNonce, const std::string& signerKind,
                          const std::string& imprintAlgorithm, bool signingCertificate)
{
    // For example, ServeForged(-60, false) with the other defaults sends "forge -60 none".
    std::string command = "forge " + std::to_string(shiftSeconds) + (echoNonce ? " echo" : " none");
    if (!signerKind.empty())
        command += " " + pki_.CertPem(signerKind) + " " + pki_.KeyPem(signerKind);
    if (!imprintAlgorithm.empty())
        command += " imprint=" + imprintAlgorithm;
    if (!signingCertificate)
        command += " ess=no";
    process_.Command(command);
}

void TsaPeer::ServeReply(const std::vector<unsigned char>& body, int flag)
{
    process_.Command("reply " + std::to_string(flag) + " " + ToHex(body));
}

void TsaPeer::ServeRaw(const std::vector<unsigned char>& bytes)
{
    process_.Command("raw " + ToHex(bytes));
}

void TsaPeer::ServeNothing()
{
    process_.Command("silent");
}

std::vector<unsigned char> TsaPeer::LastRequest()
{
    return FromHex(process_.Command("last"));
}

}  // namespace lumadex::testsupport
