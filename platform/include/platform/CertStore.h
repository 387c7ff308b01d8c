// The user's named certificate stores ("MY", "CA", "ROOT", "SPC", "AddressBook"): one folder of
// PEM files per store below LocalAppDataFolder()/lumadex/certstores/, one certificate a file
// named after its SHA-1 thumbprint. "ROOT" also shows the system's trusted roots (OpenSSL's
// default verify paths, SSL_CERT_FILE and SSL_CERT_DIR included), read-only.
//
// A certificate may carry a reference to its private key: the path of a PEM key file, kept in a
// small file beside the certificate's. The store never holds key material itself.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>

namespace platform {

// Upper-case hexadecimal SHA-1 of the certificate's DER, the name its file gets; empty when
// the digest cannot be made.
std::string CertThumbprint(const X509* cert);

class CertStore {
 public:
  // The store of that name (compared without regard to case); null for any other name or when
  // its folder cannot be created.
  static std::unique_ptr<CertStore> Open(const std::string& name);

  // The name as listed above, whatever the case it was opened with.
  const std::string& Name() const { return name_; }
  const std::string& Folder() const { return folder_; }

  // Writes the certificate (atomically) under its thumbprint, replacing the same certificate.
  // A non-empty keyFile becomes its key reference; an empty one keeps the reference it had.
  bool Add(const X509* cert, const std::string& keyFile = {});
  // Removes the certificate and its key reference from the folder. False when it is not there
  // (a system root of "ROOT" cannot be removed).
  bool Remove(const X509* cert);

  // Every certificate of the folder in thumbprint order, then, for "ROOT" and unless told
  // otherwise, the system's roots that the folder does not hold. Files that do not parse are
  // skipped. The caller frees the stack with sk_X509_pop_free(stack, X509_free).
  STACK_OF(X509)* Enumerate(bool withSystemRoots = true) const;
  // The first certificate of Enumerate() whose subject equals subject (X509_NAME_cmp), or null.
  // The caller frees it.
  X509* FindBySubject(const X509_NAME* subject) const;
  // The certificate with this SHA-1 thumbprint (hex, either case, ':' or ' ' between bytes
  // allowed), or null. The caller frees it.
  X509* FindByThumbprint(const std::string& sha1Hex) const;
  // The key reference of a certificate of the folder; empty when it has none.
  std::string KeyFileOf(const X509* cert) const;

 private:
  CertStore(std::string name, std::string folder) : name_(std::move(name)), folder_(std::move(folder)) {}
  std::string PathOf(const std::string& thumbprint, const char* extension) const;

  std::string name_;
  std::string folder_;
};

}  // namespace platform
