// A short tour of the security library: signs a document with a key in a PKCS#12 file through the
// library's exported functions, writes the signed file beside the document, then opens and
// verifies it and prints the verification report (the signature tree).
//
// Without a PKCS#12 file a test key is made on the spot (and thrown away at the end); without a
// document a small one is written in the current folder. The password of a given PKCS#12 file is
// read from standard input, never from the command line, where other users could see it; without
// one the example stops rather than let the library ask for it.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "VtrSecurityWrapper.h"

namespace {

namespace fs = std::filesystem;

const char* const TEST_KEY_PASSWORD = "esempio";
const char* const SAMPLE_DOCUMENT = "documento-di-prova.txt";
// Without a certificate-verification engine a signature carries this warning.
const int NO_CERTIFICATE_CHECK = 20127;

void PrintUsage(const char* program) {
  std::printf(
      "Uso: %s [documento [file.p12]]\n"
      "\n"
      "Firma il documento e scrive il file firmato accanto ad esso (documento.p7m), poi lo apre,\n"
      "lo verifica e stampa il rapporto di verifica.\n"
      "  documento  il file da firmare; senza, si firma %s nella cartella corrente\n"
      "             (scritto se manca)\n"
      "  file.p12   la chiave di firma; la password si legge dallo standard input. Senza, si usa\n"
      "             una chiave di prova creata sul momento\n",
      program, SAMPLE_DOCUMENT);
}

// A folder of the program's own for the test key, the configuration and the opened content,
// removed at exit.
class WorkFolder {
 public:
  WorkFolder() {
    std::string pattern = (fs::temp_directory_path() / "lumadex-esempio.XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~WorkFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  bool Made() const { return !path_.empty(); }
  std::string operator/(const char* name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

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
  PKCS12* p12 =
      ok ? PKCS12_create(TEST_KEY_PASSWORD, "Firmatario di prova", key, cert, nullptr, 0, 0, 0, 0, 0) : nullptr;
  FILE* f = p12 ? fopen(path.c_str(), "wb") : nullptr;
  ok = f && i2d_PKCS12_fp(f, p12) == 1;
  if (f) fclose(f);
  PKCS12_free(p12);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

// One line of standard input, without echo when it is a terminal.
std::string ReadPassword() {
  const bool terminal = isatty(STDIN_FILENO);
  termios saved{};
  if (terminal) {
    std::fprintf(stderr, "Password del file PKCS#12: ");
    tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~ECHO;
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string password;
  std::getline(std::cin, password);
  if (terminal) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::fprintf(stderr, "\n");
  }
  return password;
}

// The report indented, one element a line, for a person to read; as it came when it is no XML.
std::string Indented(const std::string& report) {
  // The report may hold more than one top element: they are read under a root of our own.
  const std::string wrapped = "<r>" + report + "</r>";
  xmlDocPtr doc = xmlReadMemory(wrapped.data(), static_cast<int>(wrapped.size()), nullptr, "UTF-8",
                                XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) return report + "\n";
  std::string text;
  xmlBufferPtr buffer = xmlBufferCreate();
  for (xmlNodePtr node = xmlDocGetRootElement(doc)->children; node && buffer; node = node->next) {
    xmlBufferEmpty(buffer);
    if (xmlNodeDump(buffer, doc, node, 0, 1) < 0) break;
    text.append(reinterpret_cast<const char*>(xmlBufferContent(buffer)), xmlBufferLength(buffer));
    text += '\n';
  }
  xmlBufferFree(buffer);
  xmlFreeDoc(doc);
  return text.empty() ? report + "\n" : text;
}

std::string ErrorText(int code) {
  char text[512] = "";
  ErrGetString(code, text, sizeof text);
  return text;
}

bool IsReadableFile(const std::string& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && access(path.c_str(), R_OK) == 0;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

// Signs, opens and verifies with the library started; the caller ends it.
int SignAndVerify(const std::string& document, const std::string& p12, const std::string& password,
                  const WorkFolder& work) {
  int result = Login(0, "P12_ENGINE", p12.c_str(), password.c_str(), nullptr);
  if (result != 0) return Fail("Accesso al file PKCS#12 non riuscito: " + std::to_string(result) + " " + ErrorText(result));

  const std::string signedFile = document + ".p7m";
  result = Pkcs7CreateFile(document.c_str(), signedFile.c_str(), 0, nullptr, 0, 0, 0, 0, 1, nullptr, 1);
  Logout();
  if (result != 0 && result != NO_CERTIFICATE_CHECK)
    return Fail("Firma non riuscita: " + std::to_string(result) + " " + ErrorText(result));
  std::printf("Firmato: %s\n", signedFile.c_str());

  char* report = nullptr;
  const std::string content = work / "contenuto";
  result = Pkcs7OpenFile(signedFile.c_str(), content.c_str(), 0, &report);
  if (report) std::printf("%s", Indented(report).c_str());
  SafeDeleteCharArray(report);
  if (result != 0 && result != NO_CERTIFICATE_CHECK)
    return Fail("Verifica non riuscita: " + std::to_string(result) + " " + ErrorText(result));
  if (result == 0)
    std::printf("Verificato\n");
  else
    std::printf("Verificato, con l'avviso %d: %s\n", result, ErrorText(result).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    PrintUsage(argv[0]);
    return 0;
  }
  if (argc > 3 || (argc > 1 && argv[1][0] == '-')) {
    PrintUsage(argv[0]);
    return 2;
  }

  // Names given relative to the caller's folder stay so whatever the library does with its own.
  const std::string document = fs::absolute(argc > 1 ? argv[1] : SAMPLE_DOCUMENT).string();
  if (argc == 1 && !fs::exists(document)) std::ofstream(document) << "Documento di prova da firmare.\n";
  if (!IsReadableFile(document)) return Fail("Documento non trovato o non leggibile: " + document);

  WorkFolder work;
  if (!work.Made()) return Fail("Impossibile creare una cartella temporanea");
  std::string p12;
  std::string password;
  if (argc == 3) {
    p12 = fs::absolute(argv[2]).string();
    if (!IsReadableFile(p12)) return Fail("File PKCS#12 non trovato o non leggibile: " + p12);
    password = ReadPassword();
    // An empty password would make the library ask for one in a dialog.
    if (password.empty())
      return Fail("Nessuna password per il file PKCS#12: si legge dallo standard input (una riga)");
  } else {
    p12 = work / "firmatario.p12";
    password = TEST_KEY_PASSWORD;
    if (!MakeTestKey(p12)) return Fail("Impossibile creare la chiave di prova");
  }

  // A configuration of its own, with the PKCS#12 engine switched on (engines start disabled).
  const std::string config = work / "ConfigDb.cfg";
  std::ofstream(config) << "Plugins\\Pkcs12Plugin\\enabled=1\r\n";
  if (InitSecurityWrapperEX(nullptr, config.c_str()) != 1) {
    Unload();
    return Fail("Impossibile avviare la libreria di sicurezza");
  }
  const int result = SignAndVerify(document, p12, password, work);
  Unload();
  return result;
}
