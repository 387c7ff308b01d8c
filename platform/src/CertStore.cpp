/*
 * Keeps certificates as PEM files named by their upper-case SHA-1 thumbprint, one folder per
 * store, with an optional ".keypath" file beside each that holds the path of its private key.
 * CertStore::Open maps a store name to its folder. The other members build file paths from a
 * certificate's thumbprint through PathOf. Enumerate reads every ".pem" file in name order and,
 * for the ROOT store, can add the roots OpenSSL trusts by default, dropping repeats by thumbprint.
 * Certificates returned to callers are theirs to free.
 */
#include "platform/CertStore.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/KnownFolders.h"
#include "platform/OutsideFile.h"

namespace platform {
namespace {

// The store names Open accepts, spelled as they appear in the folder names.
constexpr const char* STORE_NAMES[] = {"MY", "CA", "ROOT", "SPC", "AddressBook"};
constexpr const char* CERT_EXTENSION = ".pem";
constexpr const char* KEY_REFERENCE_EXTENSION = ".keypath";

// Compares byte by byte after upper-casing each one, so "root" matches "ROOT"; strings of
// different lengths never match.
bool EqualNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Certificates of a PEM file, appended to out; a file that does not open adds nothing.
void ReadPemCertificates(const std::string& path, std::vector<X509*>* out, bool firstOnly) {
  // The user's store may hold anything under a certificate's name: a FIFO is never waited for.
  BIO* file = OpenOutsideStream(path.c_str());
  if (!file) {
    ERR_clear_error();
    return;
  }
  // Reads certificates one after another until PEM_read_bio_X509 fails, at the end of the file or
  // at the first block that is not a certificate; with firstOnly only the first is taken.
  while (X509* cert = PEM_read_bio_X509(file, nullptr, nullptr, nullptr)) {
    out->push_back(cert);
    if (firstOnly) break;
  }
  BIO_free(file);
  // The end of the file shows up as a "no start line" error.
  ERR_clear_error();
}

// The first certificate of a PEM file, owned by the caller, or null when the file cannot be opened
// or holds none.
X509* ReadCertificateFile(const std::string& path) {
  std::vector<X509*> certs;
  ReadPemCertificates(path, &certs, true);
  return certs.empty() ? nullptr : certs.front();
}

// Entries of a folder other than "." and "..", sorted so the order does not depend on the file
// system; a folder that cannot be opened gives an empty list.
std::vector<std::string> SortedFileNames(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// An unset variable and one set to the empty string both give the fallback.
std::string EnvOr(const char* variable, const char* fallback) {
  const char* value = getenv(variable);
  return value && *value ? value : fallback;
}

// Whether a file name is one that OpenSSL's folder lookup reads: eight hex digits of the
// subject hash, a dot and a number.
bool IsHashedName(const std::string& name) {
  size_t dot = name.find('.');
  // The dot must be the ninth character and something must follow it: "5ed36f99.0" passes, while
  // "5ed36f99." and "abc.0" do not.
  if (dot != 8 || dot + 1 == name.size()) return false;
  // Characters before the dot must be hex digits and those after it decimal digits, so a name such
  // as "5ed36f99.r0" fails on the "r".
  for (size_t i = 0; i < name.size(); ++i)
    if (i != dot && !(i < dot ? std::isxdigit(static_cast<unsigned char>(name[i])) : std::isdigit(static_cast<unsigned char>(name[i]))))
      return false;
  return true;
}

// The roots OpenSSL trusts when told to use its default paths: the bundle file and the hashed
// names of the folders (on most systems the same certificates twice; the caller drops repeats).
std::vector<X509*> SystemRoots() {
  std::vector<X509*> roots;
  // The environment variable OpenSSL names, when set and not empty, takes the place of its
  // built-in bundle path.
  ReadPemCertificates(EnvOr(X509_get_default_cert_file_env(), X509_get_default_cert_file()), &roots, false);
  std::string folders = EnvOr(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  size_t start = 0;
  // The folder list is split on ':', and the condition start <= size lets the last segment be read
  // too: "/a::/b" yields "/a", an empty segment that is skipped, and "/b". An empty list ends
  // after one pass.
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::string folder = folders.substr(start, end - start);
    if (!folder.empty())
      for (const std::string& name : SortedFileNames(folder))
        if (IsHashedName(name)) ReadPemCertificates(folder + "/" + name, &roots, false);
    start = end + 1;
  }
  return roots;
}

// The 40 upper-case digits of a thumbprint written with separators or in lower case; empty when
// it is not one.
std::string NormalisedThumbprint(const std::string& text) {
  std::string hex;
  for (char c : text) {
    // Colons and spaces are dropped, so "ab:cd" and "AB CD" both become "ABCD"; any other non-hex
    // character rejects the whole text.
    if (c == ':' || c == ' ') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // SHA_DIGEST_LENGTH is 20 bytes, so only a text of exactly 40 hex digits is accepted.
  return hex.size() == 2 * SHA_DIGEST_LENGTH ? hex : std::string();
}

}  // namespace

// SHA-1 of the certificate's DER encoding as upper-case hex, two digits per byte, so 0x3C becomes
// "3C". It is empty for a null certificate or a failed digest, and callers treat that as failure.
std::string CertThumbprint(const X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!cert || X509_digest(cert, EVP_sha1(), digest, &length) != 1) return {};
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += DIGITS[digest[i] >> 4];
    hex += DIGITS[digest[i] & 0x0F];
  }
  return hex;
}

// Only the five known names open a store. The folder takes the spelling from STORE_NAMES, so
// "root" and "ROOT" share one folder. The result is null when the name is unknown or the folder
// cannot be created.
std::unique_ptr<CertStore> CertStore::Open(const std::string& name) {
  for (const char* known : STORE_NAMES) {
    if (!EqualNoCase(name, known)) continue;
    std::string folder = LocalAppDataFolder() + "/lumadex/certstores/" + known;
    if (!MakeDirectories(folder)) return nullptr;
    return std::unique_ptr<CertStore>(new CertStore(known, folder));
  }
  return nullptr;
}

std::string CertStore::PathOf(const std::string& thumbprint, const char* extension) const {
  return folder_ + "/" + thumbprint + extension;
}

// The certificate is written before its key reference, so a ".keypath" file is written only once
// its ".pem" is stored; the key path is written as given, plus a newline. Adding a certificate
// that is already stored writes its ".pem" file again.
bool CertStore::Add(const X509* cert, const std::string& keyFile) {
  std::string thumbprint = CertThumbprint(cert);
  if (thumbprint.empty()) return false;
  BIO* pem = BIO_new(BIO_s_mem());
  if (!pem) return false;
  bool ok = PEM_write_bio_X509(pem, cert) == 1;
  char* data = nullptr;
  long length = BIO_get_mem_data(pem, &data);
  // data points into the memory BIO, so the file must be written before BIO_free releases it.
  if (ok) ok = WriteFileAtomically(PathOf(thumbprint, CERT_EXTENSION), std::string_view(data, length));
  BIO_free(pem);
  if (ok && !keyFile.empty()) ok = WriteFileAtomically(PathOf(thumbprint, KEY_REFERENCE_EXTENSION), keyFile + "\n");
  return ok;
}

bool CertStore::Remove(const X509* cert) {
  std::string thumbprint = CertThumbprint(cert);
  if (thumbprint.empty()) return false;
  // The key reference is removed first and its result is ignored, since a certificate need not
  // have one; only removing the ".pem" file decides the result.
  unlink(PathOf(thumbprint, KEY_REFERENCE_EXTENSION).c_str());
  return unlink(PathOf(thumbprint, CERT_EXTENSION).c_str()) == 0;
}

STACK_OF(X509)* CertStore::Enumerate(bool withSystemRoots) const {
  // The caller owns the stack and every certificate in it, and frees them with sk_X509_pop_free
  // and X509_free as FindBySubject does.
  STACK_OF(X509)* certs = sk_X509_new_null();
  if (!certs) return nullptr;
  std::set<std::string> seen;
  auto append = [&](X509* cert) {
    // A certificate is kept only when its thumbprint is new and the push succeeds; otherwise it is
    // freed here. Store files are read first, so a store copy wins over the same system root.
    if (seen.insert(CertThumbprint(cert)).second && sk_X509_push(certs, cert) > 0) return;
    X509_free(cert);
  };
  for (const std::string& name : SortedFileNames(folder_)) {
    if (!EndsWith(name, CERT_EXTENSION)) continue;
    if (X509* cert = ReadCertificateFile(folder_ + "/" + name)) append(cert);
  }
  // System roots are added only to the ROOT store, and only when asked.
  if (withSystemRoots && name_ == "ROOT")
    for (X509* root : SystemRoots()) append(root);
  return certs;
}

X509* CertStore::FindBySubject(const X509_NAME* subject) const {
  if (!subject) return nullptr;
  STACK_OF(X509)* certs = Enumerate();
  X509* found = nullptr;
  // Stops at the first match in enumeration order. An extra reference is taken so the match
  // outlives the stack freed below, and the caller must free it.
  for (int i = 0; certs && i < sk_X509_num(certs) && !found; ++i) {
    X509* cert = sk_X509_value(certs, i);
    if (X509_NAME_cmp(X509_get_subject_name(cert), subject) == 0 && X509_up_ref(cert) == 1) found = cert;
  }
  sk_X509_pop_free(certs, X509_free);
  return found;
}

X509* CertStore::FindByThumbprint(const std::string& sha1Hex) const {
  std::string thumbprint = NormalisedThumbprint(sha1Hex);
  // Text that is not a 40-digit thumbprint finds nothing, without touching the disk.
  if (thumbprint.empty()) return nullptr;
  if (X509* cert = ReadCertificateFile(PathOf(thumbprint, CERT_EXTENSION))) {
    // A file renamed by hand must not answer for another certificate.
    if (CertThumbprint(cert) == thumbprint) return cert;
    X509_free(cert);
  }
  // Other stores have no fallback; ROOT also searches the system roots.
  if (name_ != "ROOT") return nullptr;
  X509* found = nullptr;
  // Every system root except the first match is freed; the match belongs to the caller.
  for (X509* root : SystemRoots()) {
    if (!found && CertThumbprint(root) == thumbprint)
      found = root;
    else
      X509_free(root);
  }
  return found;
}

// Returns the key path stored by Add without its trailing line ends. The result is empty when the
// certificate has no thumbprint or no readable ".keypath" file.
std::string CertStore::KeyFileOf(const X509* cert) const {
  std::string thumbprint = CertThumbprint(cert);
  std::string path;
  if (thumbprint.empty() || !ReadWholeFile(PathOf(thumbprint, KEY_REFERENCE_EXTENSION), &path)) return {};
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  return path;
}

}  // namespace platform
