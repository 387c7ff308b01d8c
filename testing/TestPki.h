// The test PKI of pki/make-test-pki.sh for C++ tests, and a runner for command-line tools.
#pragma once

#include <string>
#include <vector>

namespace lumadex::testsupport {

// One generated PKI: a root CA ("ca") and the end entities "signer" (digitalSignature, accented
// name, emailAddress), "qualified" (nonRepudiation, multi-valued RDN), "encrypt"
// (keyEncipherment), "expired" and "expiring" (within 30 days), and the time-stamp authority
// "tsa" (extendedKeyUsage critical timeStamping, DNS name tsa.example.it), and for TLS on the
// loopback the "server" (serverAuth; IP 127.0.0.1 and DNS localhost) and the "client"
// (clientAuth), and the qualified certificates "qc" (qcStatements with QcCompliance, QcSSCD,
// QcRetentionPeriod, QcLimitValue and a QcType, a dateOfBirth, a certificate policy, a serial
// above 32 bits), "qc-numeric" (numeric currency, critical statements) and "qc-minimal"
// (QcCompliance and QcSSCD only), all three with one key, and for OCSP the responder "ocsp"
// (OCSPSigning, id-pkix-ocsp-nocheck), "revoked" (revoked for keyCompromise in the CA's
// database) and "unknown" (issued outside it), and for signed updates "codesign" (codeSigning),
// "codesign-expired", "codesign-future" (not valid yet), the self-signed "codesign-self",
// "codesign-encipher" (codeSigning, but keyUsage keyEncipherment only) and "codesign-sub"
// issued by the CA "codesign-ca" below the root. The script's header lists every
// file; the accessors below name the usual ones.
class TestPki {
public:
    // The password of every PKCS#12 file.
    static constexpr const char* PASSWORD = "prova123";

    explicit TestPki(std::string dir) : dir_(std::move(dir)) {}

    const std::string& Dir() const { return dir_; }
    std::string File(const std::string& name) const { return dir_ + "/" + name; }

    std::string CertPem(const std::string& kind) const { return File(kind + ".cert.pem"); }
    std::string CertDer(const std::string& kind) const { return File(kind + ".cert.der"); }
    std::string KeyPem(const std::string& kind) const { return File(kind + ".key.pem"); }
    std::string KeyDer(const std::string& kind) const { return File(kind + ".key.der"); }
    // Key, certificate and CA certificate under PASSWORD; "signer.legacy" names the 3DES one.
    std::string P12(const std::string& kind) const { return File(kind + ".p12"); }
    // The CA's database in the index format of `openssl ca` and `openssl ocsp -index`.
    std::string CaIndex() const { return File("ca-db/index.txt"); }

private:
    std::string dir_;
};

// Names the PKI made once for a whole test run and shared read-only by its test processes (the
// CTest fixture sets it).
inline constexpr const char* RUN_PKI_VARIABLE = "LUMADEX_TEST_PKI";

// The PKI of this test process: the run's PKI when RUN_PKI_VARIABLE names one; otherwise
// generated on first use into a new temporary folder, which is removed at exit (kept, and its
// path printed, when LUMADEX_KEEP_TEST_PKI is set). Throws std::runtime_error with the script's
// output when generation fails, or when the run's PKI is missing.
const TestPki& SharedTestPki();

// Generates a PKI into dir (created when missing); throws std::runtime_error on failure.
void MakeTestPki(const std::string& dir);

// Runs argv[0] (looked up in PATH, no shell) with its standard input empty, and returns what it
// wrote on its standard output; its standard error passes through. exitStatus receives the exit
// status, or -1 when the program could not be started or did not exit normally.
std::string RunTool(const std::vector<std::string>& argv, int* exitStatus = nullptr);

}  // namespace lumadex::testsupport
