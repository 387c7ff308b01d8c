/*
 * Builds token folders for the login engines. Add issues a fresh certificate under the test PKI's
 * CA for one of its keys and writes it with that key under the next two-digit stem; AddPki copies
 * a test PKI pair unchanged. SetPin, SetOpenEvent and Refuse write the files the engine reads when
 * it opens a session, so they count from the next OpenSession on.
 */
#include "library/core/tests/loginengines/TokenFolder.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "library/core/tests/loginengines/LoginTestEngine.h"
#include "testing/Files.h"
#include "testing/TestPki.h"

namespace {

using lumadex::testsupport::SharedTestPki;
using lumadex::testsupport::WriteFile;

// Takes any OpenSSL PEM reader of this shape; a missing file and a file without the object both
// throw.
template <typename T>
T* ReadPem(const std::string& path, T* (*read)(FILE*, T**, pem_password_cb*, void*)) {
  FILE* f = fopen(path.c_str(), "r");
  T* object = f ? read(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) fclose(f);
  if (!object) throw std::runtime_error("nothing to read in " + path);
  return object;
}

EVP_PKEY* ReadKey(const std::string& path) { return ReadPem(path, PEM_read_PrivateKey); }

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are both given, so extension values that refer to them can be resolved; a
  // value openssl cannot parse throws.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

X509* ReadCertificate(const std::string& path) { return ReadPem(path, PEM_read_X509); }

TokenFolder::TokenFolder(std::string folder) : folder_(std::move(folder)) {
  std::filesystem::create_directories(folder_);
}

std::string TokenFolder::NextStem() {
  char stem[16];
  // count_ is raised first, so the first stem is "01" and the tenth "10"; the result is the full
  // path without a suffix.
  snprintf(stem, sizeof stem, "%02d", ++count_);
  return folder_ + "/" + stem;
}

std::string TokenFolder::Add(const CertProfile& profile) {
  const auto& pki = SharedTestPki();
  X509* ca = ReadCertificate(pki.CertPem("ca"));
  EVP_PKEY* caKey = ReadKey(pki.KeyPem("ca"));
  EVP_PKEY* key = ReadKey(pki.KeyPem(profile.keyKind));
  X509* cert = X509_new();
  // Version 2 is X.509 v3, which the extensions need.
  X509_set_version(cert, 2);
  // Shared by every folder in the process, so serials run 5001, 5002 and so on without repeating
  // within one run.
  static long serial = 5000;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "C", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("IT"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(profile.commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(ca));
  // Valid from two days back; a negative validFor puts notAfter in the past.
  X509_gmtime_adj(X509_getm_notBefore(cert), -2 * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(profile.validFor));
  X509_set_pubkey(cert, key);
  // Key usage is always marked critical; extended usage is not.
  if (!profile.keyUsage.empty()) AddExtension(cert, ca, NID_key_usage, "critical," + profile.keyUsage);
  if (!profile.extendedUsage.empty()) AddExtension(cert, ca, NID_ext_key_usage, profile.extendedUsage);
  if (!X509_sign(cert, caKey, EVP_sha256())) throw std::runtime_error("cannot sign " + profile.commonName);

  const std::string stem = NextStem();
  FILE* f = fopen((stem + ".cert.pem").c_str(), "w");
  PEM_write_X509(f, cert);
  fclose(f);
  f = fopen((stem + ".key.pem").c_str(), "w");
  // The key is written unencrypted, since the engine reads it without a password.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);
  return stem + ".cert.pem";
}

std::string TokenFolder::AddPki(const std::string& kind) {
  const auto& pki = SharedTestPki();
  const std::string stem = NextStem();
  std::filesystem::copy_file(pki.CertPem(kind), stem + ".cert.pem");
  std::filesystem::copy_file(pki.KeyPem(kind), stem + ".key.pem");
  return stem + ".cert.pem";
}

void TokenFolder::SetPin(const std::string& pin) { WriteFile(folder_ + "/" LT_TOKEN_PIN_FILE, pin); }

void TokenFolder::SetOpenEvent(int event) { WriteFile(folder_ + "/" LT_TOKEN_OPEN_EVENT_FILE, std::to_string(event)); }

void TokenFolder::Refuse() { WriteFile(folder_ + "/" LT_TOKEN_REFUSE_FILE, "1"); }
