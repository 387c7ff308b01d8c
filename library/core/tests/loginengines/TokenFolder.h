// Tokens of the login test engines, made by the tests: certificates issued by the test PKI's CA
// for the test PKI's keys, with the usages and validity a case needs.
#pragma once
#include <openssl/x509.h>

#include <cstdint>
#include <string>

struct CertProfile {
  std::string commonName;
  std::string keyUsage;       // openssl's words ("digitalSignature,nonRepudiation"); empty: no extension
  std::string extendedUsage;  // ("clientAuth,emailProtection"); empty: no extension
  int64_t validFor = 365 * 86400;  // seconds from now until notAfter; negative: already expired
  std::string keyKind = "signer";  // the test PKI key that the certificate is for
};

class TokenFolder {
 public:
  explicit TokenFolder(std::string folder);

  const std::string& Path() const { return folder_; }

  // Adds a certificate with its private key under the next stem ("01", "02" ...); returns the
  // certificate's path.
  std::string Add(const CertProfile& profile);
  // Adds a certificate and key of the test PKI as they are.
  std::string AddPki(const std::string& kind);
  void SetPin(const std::string& pin);
  void SetOpenEvent(int event);
  void Refuse();

 private:
  std::string NextStem();

  std::string folder_;
  int count_ = 0;
};

// The certificate of a PEM file; the caller frees it.
X509* ReadCertificate(const std::string& path);
