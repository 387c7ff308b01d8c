/*
 * Makes a private SoftHSM2 configuration and token folder, then manages tokens by running
 * softhsm2-util, pkcs11-tool and openssl as child processes. Each run goes through Run, which
 * turns a nonzero exit into an exception that carries the tool's output. The constructor has to
 * come first, because it sets SOFTHSM2_CONF, which every tool started later inherits. Tokens are
 * named by label; calls that need a slot number get it from SlotOf, which parses softhsm2-util's
 * slot listing.
 */
#include "testing/p11/SoftHsmTokens.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace lumadex::testsupport {
namespace {

std::string Run(const std::vector<std::string>& argv)
{
    // The status starts at -1, so a RunTool that leaves it untouched still counts as a failure.
    int status = -1;
    std::string out = RunTool(argv, &status);
    if (status != 0)
        throw std::runtime_error(argv[0] + " failed (" + std::to_string(status) + "): " + out);
    return out;
}

}  // namespace

SoftHsmTokens::SoftHsmTokens(const std::string& folder) : folder_(folder)
{
    std::filesystem::create_directories(folder_ + "/tokens");
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before any tool reads it.
    std::ofstream(folder_ + "/softhsm2.conf") << "directories.tokendir = " << folder_ << "/tokens\n"
                                              << "objectstore.backend = file\nlog.level = ERROR\n"
                                              << "slots.removable = false\n";
    setenv("SOFTHSM2_CONF", (folder_ + "/softhsm2.conf").c_str(), 1);
}

void SoftHsmTokens::InitToken(const std::string& label, const std::string& userPin)
{
    // --free lets SoftHSM2 pick an unused slot, which is why later calls find tokens by label.
    Run({"softhsm2-util", "--init-token", "--free", "--label", label, "--so-pin", SO_PIN, "--pin", userPin});
}

void SoftHsmTokens::EmptyToken(const std::string& label, const std::string& userPin)
{
    // softhsm2-util needs a slot number to initialise a token again, so the label is resolved
    // first; SlotOf throws when no token carries that label.
    Run({"softhsm2-util", "--init-token", "--slot", std::to_string(SlotOf(label)), "--label", label, "--so-pin",
         SO_PIN, "--pin", userPin});
}

void SoftHsmTokens::DeleteToken(const std::string& label)
{
    Run({"softhsm2-util", "--delete-token", "--token", label});
}

void SoftHsmTokens::Tool(const std::string& label, const std::string& userPin, const std::string& file,
                         const char* type, const std::string& id, const std::string& objectLabel) const
{
    Run({"pkcs11-tool", "--module", MODULE, "--token-label", label, "--login", "--pin", userPin, "--write-object",
         file, "--type", type, "--id", id, "--label", objectLabel});
}

void SoftHsmTokens::ImportIdentity(const std::string& label, const std::string& userPin, const TestPki& pki,
                                   const std::string& kind, const std::string& id, bool withKey)
{
    // The private key is written first, then the certificate and the public key, all with the same
    // id and with kind as the object label.
    if (withKey)
        Tool(label, userPin, pki.KeyPem(kind), "privkey", id, kind);
    Tool(label, userPin, pki.CertPem(kind), "cert", id, kind);
    // The public key is taken from the certificate by openssl and written beside the
    // configuration; for a kind "user" it becomes <folder>/user.pub.pem.
    std::string publicKey = folder_ + "/" + kind + ".pub.pem";
    std::ofstream(publicKey) << Run({"openssl", "x509", "-in", pki.CertPem(kind), "-pubkey", "-noout"});
    Tool(label, userPin, publicKey, "pubkey", id, kind);
}

void SoftHsmTokens::ImportCertificate(const std::string& label, const std::string& userPin,
                                      const std::string& certPem, const std::string& id)
{
    Tool(label, userPin, certPem, "cert", id, "cert-" + id);
}

unsigned long SoftHsmTokens::SlotOf(const std::string& label) const
{
    std::istringstream lines(Run({"softhsm2-util", "--show-slots"}));
    std::string line;
    unsigned long slot = 0;
    while (std::getline(lines, line)) {
        // "Slot <number>" starts each slot at the beginning of a line; its token's "Label:" follows.
        if (line.rfind("Slot ", 0) == 0) {
            // A line "Slot 3" leaves "3" after the five-character prefix, and stoul gives 3; the
            // number is kept until a later Slot line replaces it.
            slot = std::stoul(line.substr(5));
            continue;
        }
        size_t colon = line.find("Label:");
        if (colon == std::string::npos)
            continue;
        // Skips the six characters of "Label:" and trims spaces on both ends: "    Label:    alpha
        // " gives "alpha", and a label of only spaces gives an empty string.
        std::string value = line.substr(colon + 6);
        size_t first = value.find_first_not_of(' ');
        value = first == std::string::npos ? std::string() : value.substr(first, value.find_last_not_of(' ') - first + 1);
        // The answer is the slot of the nearest "Slot" line above the matching label; a label seen
        // before any Slot line would give 0.
        if (value == label)
            return slot;
    }
    throw std::runtime_error("no SoftHSM2 token labelled " + label);
}

}  // namespace lumadex::testsupport
