// SoftHSM2 tokens of a test's own: a token folder and configuration in the given folder, which
// SOFTHSM2_CONF points at for this process and the tools it starts. Tokens are found by label:
// SoftHSM2 gives each token a new slot number. Failures throw std::runtime_error.
#pragma once

#include <string>

#include "testing/TestPki.h"

namespace lumadex::testsupport {

class SoftHsmTokens {
public:
    // The security officer's PIN of every token, which is also the PUK of the tests' cards.
    static constexpr const char* SO_PIN = "87654321";
    static constexpr const char* MODULE = "/usr/lib/softhsm/libsofthsm2.so";

    explicit SoftHsmTokens(const std::string& folder);

    // A new empty token with the user's PIN.
    void InitToken(const std::string& label, const std::string& userPin);
    // The token initialised again in its slot, as an administrator may do while it is in use:
    // its objects are gone, its label and slot stay, the user's PIN is userPin.
    void EmptyToken(const std::string& label, const std::string& userPin);
    // The token deleted, as an administrator may do while it is in use.
    void DeleteToken(const std::string& label);
    // The private key (when withKey), the certificate and the public key of a kind of the PKI,
    // all three with the id (hexadecimal) and the kind as their label.
    void ImportIdentity(const std::string& label, const std::string& userPin, const TestPki& pki,
                        const std::string& kind, const std::string& id, bool withKey = true);
    // A certificate alone.
    void ImportCertificate(const std::string& label, const std::string& userPin, const std::string& certPem,
                           const std::string& id);
    // The slot number SoftHSM2 gave the token.
    unsigned long SlotOf(const std::string& label) const;

private:
    void Tool(const std::string& label, const std::string& userPin, const std::string& file, const char* type,
              const std::string& id, const std::string& objectLabel) const;
    std::string folder_;
};

}  // namespace lumadex::testsupport
