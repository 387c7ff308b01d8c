// A short tour of the security library: makes a test key in a PKCS#12 file, signs a document
// with it through the library's exported functions, opens and verifies the signed file, and
// prints the verification report (the signature tree).
//
//   SignAndVerify [document]      (without a document a small one is written first)
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "VtrSecurityWrapper.h"

namespace {

const char* const PASSWORD = "esempio";

bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return true;
}

// A self-signed signer certificate and its key, stored as a PKCS#12 file.
bool MakeTestKey(const std::string& path) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  bool ok = key && cert;
  if (ok) {
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 365L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("IT"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Firmatario di prova"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    ok = AddExtension(cert, NID_key_usage, "critical,digitalSignature,nonRepudiation") &&
         AddExtension(cert, NID_subject_key_identifier, "hash") && X509_sign(cert, key, EVP_sha256()) > 0;
  }
  PKCS12* p12 = ok ? PKCS12_create(PASSWORD, "Firmatario di prova", key, cert, nullptr, 0, 0, 0, 0, 0) : nullptr;
  FILE* f = p12 ? fopen(path.c_str(), "wb") : nullptr;
  ok = f && i2d_PKCS12_fp(f, p12) == 1;
  if (f) fclose(f);
  PKCS12_free(p12);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

std::string ErrorText(int code) {
  char text[512];
  ErrGetString(code, text, sizeof text);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/lumadex-esempio.XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  const fs::path work = tmpl;
  const std::string p12 = (work / "firmatario.p12").string();
  std::string document = argc > 1 ? argv[1] : (work / "documento.txt").string();
  if (argc <= 1) std::ofstream(document) << "Documento di prova da firmare.\n";
  const std::string signedFile = (work / (fs::path(document).filename().string() + ".p7m")).string();

  if (!MakeTestKey(p12)) {
    fprintf(stderr, "Impossibile creare la chiave di prova\n");
    return 2;
  }
  // A configuration of its own, with the PKCS#12 engine switched on (engines start disabled).
  const std::string config = (work / "ConfigDb.cfg").string();
  std::ofstream(config) << "Plugins\\Pkcs12Plugin\\enabled=1\r\n";
  InitSecurityWrapperEX(nullptr, config.c_str());

  int result = Login(0, "P12_ENGINE", p12.c_str(), PASSWORD, nullptr);
  printf("Accesso al file PKCS#12: %d %s\n", result, ErrorText(result).c_str());
  if (result == 0) {
    char* report = nullptr;
    result = Pkcs7CreateFile(document.c_str(), signedFile.c_str(), 0, nullptr, 0, 0, 0, 0, 1, &report, 1);
    printf("Firma di %s: %d %s\n", document.c_str(), result, ErrorText(result).c_str());
    SafeDeleteCharArray(report);
    report = nullptr;
    const std::string content = (work / "contenuto.txt").string();
    int opened = Pkcs7OpenFile(signedFile.c_str(), content.c_str(), 0, &report);
    printf("Verifica di %s: %d %s\n", signedFile.c_str(), opened, ErrorText(opened).c_str());
    if (report) printf("%s\n", report);
    SafeDeleteCharArray(report);
    Logout();
    if (result == 0) result = opened;
  }
  Unload();
  fs::remove_all(work);
  // Without a certificate-verification engine a signature carries the warning 20127.
  return result == 0 || result == 20127 ? 0 : 1;
}
