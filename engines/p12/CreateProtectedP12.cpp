// CreateProtectedP12: turns a plain PKCS#12 file into a protected one, whose password travels
// in its header line, enciphered for this machine.
//
//   CreateProtectedP12 "p12in;p12out;pwd"
//   CreateProtectedP12 --password-stdin "p12in;p12out"   (the password is the first line of
//                                                        standard input)
//
// Each outcome is one line "caption: text" (standard output on success, standard error
// otherwise); the exit status is 0 on success, 2 for a command line it cannot take, else 1.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "engines/common/TextUtil.h"
#include "engines/p12/P12Codes.h"
#include "engines/p12/ProtectedP12.h"
#include "platform/ProgramHelp.h"

namespace {

constexpr size_t COMMAND_LINE_MAX = 1023;
constexpr int FIELDS_MAX = 20;
constexpr size_t FIELD_MAX = 259;
constexpr const char* ERROR_CAPTION = "P12Encryption Error";
constexpr const char* PASSWORD_STDIN = "--password-stdin";
const char* const USAGE =
    "Uso: CreateProtectedP12 \"p12in;p12out;pwd\"\n"
    "     CreateProtectedP12 --password-stdin \"p12in;p12out\"\n"
    "\n"
    "Trasforma il file PKCS#12 p12in, di password pwd, nel file protetto p12out, la cui password\n"
    "viaggia nella riga d'intestazione, cifrata per questa macchina. Con --password-stdin la\n"
    "password è la prima riga dello standard input. Stato d'uscita: 0 riuscito, 2 riga di comando\n"
    "non valida, 1 altro errore.\n"
    "\n"
    "  --help     mostra questo aiuto\n"
    "  --version  mostra la versione\n";

struct Secret {
  std::string text;
  ~Secret() { OPENSSL_cleanse(text.data(), text.size()); }
};

int Fail(const char* text, const char* caption = ERROR_CAPTION, int status = 1) {
  std::cerr << caption << ": " << text << std::endl;
  return status;
}

int Usage() { return Fail("comandi: p12in;p12out;pwd;", "Error cmd line", 2); }

// The fields of the command line. A line or field too long to be taken whole is refused rather
// than cut, so a cut path can never name another file.
bool SplitCommandLine(const std::string& line, std::vector<std::string>* fields) {
  if (line.size() > COMMAND_LINE_MAX) return false;
  std::vector<char> copy(line.begin(), line.end());
  copy.push_back(0);
  char* next = nullptr;
  for (char* field = TokenizeString(copy.data(), ";", &next); field; field = TokenizeString(nullptr, ";", &next)) {
    if (fields->size() >= FIELDS_MAX || strlen(field) > FIELD_MAX) {
      OPENSSL_cleanse(copy.data(), copy.size());
      return false;
    }
    fields->emplace_back(field);
  }
  OPENSSL_cleanse(copy.data(), copy.size());
  return true;
}

bool ReadPasswordLine(std::string* password) {
  if (!std::getline(std::cin, *password)) return false;
  if (!password->empty() && password->back() == '\r') password->pop_back();
  return true;
}

int Run(const std::string& commandLine, bool passwordFromInput) {
  std::vector<std::string> fields;
  bool split = SplitCommandLine(commandLine, &fields);
  Secret password;
  if (!split || fields.size() != (passwordFromInput ? 2u : 3u)) {
    for (std::string& field : fields) OPENSSL_cleanse(field.data(), field.size());
    return Usage();
  }
  if (!passwordFromInput) {
    password.text = fields[2];
    OPENSSL_cleanse(fields[2].data(), fields[2].size());
  }
  if (passwordFromInput && !ReadPasswordLine(&password.text)) return Usage();
  const std::string& input = fields[0];
  const std::string& output = fields[1];

  LoadP12Providers();
  std::string bytes;
  if (ReadP12Bytes(input.c_str(), &bytes) != P12_OK) return Fail("P12 not found");
  const auto* start = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* end = start;
  PKCS12* p12 = d2i_PKCS12(nullptr, &end, static_cast<long>(bytes.size()));
  if (!p12) return Fail("P12 not found");

  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  int parsed = PKCS12_parse(p12, password.text.c_str(), &key, &cert, nullptr);
  unsigned long error = ERR_peek_last_error();
  EVP_PKEY_free(key);
  X509_free(cert);
  PKCS12_free(p12);
  ERR_clear_error();
  if (!parsed) {
    bool wrong = ERR_GET_LIB(error) == ERR_LIB_PKCS12 && ERR_GET_REASON(error) == PKCS12_R_MAC_VERIFY_FAILURE;
    return Fail(wrong ? "P12 pwd wrong" : "P12 parse failed");
  }

  // The structure goes out exactly as it came in.
  switch (WriteP12File(output.c_str(), start, static_cast<size_t>(end - start), password.text.c_str())) {
    case P12_OK:
      std::cout << "P12Encryption: Operation successfully completed" << std::endl;
      return 0;
    case P12_HEADER_NOT_WRITTEN:
      return Fail("P12 protection failed");
    default:
      return Fail("P12 not found");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (platform::AnswerHelpOrVersion(argc, argv, USAGE)) return 0;
  bool passwordFromInput = argc > 1 && strcmp(argv[1], PASSWORD_STDIN) == 0;
  // Whatever follows is one command line, as the words were given.
  std::string commandLine;
  for (int i = passwordFromInput ? 2 : 1; i < argc; ++i) {
    if (!commandLine.empty()) commandLine += ' ';
    commandLine += argv[i];
    // What the process list shows is read from here: the password leaves it once copied.
    memset(argv[i], 0, strlen(argv[i]));
  }
  int status = Run(commandLine, passwordFromInput);
  OPENSSL_cleanse(commandLine.data(), commandLine.size());
  return status;
}
