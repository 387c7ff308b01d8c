// Signs and verifies files of 1 MiB and 256 MiB through the library's exported functions and,
// for comparison, with `openssl cms`; prints wall time and peak memory of each step. Every step
// runs in a child process of its own so that its peak memory is its own.
//
//   bench_sign_verify [MiB ...]        (default: 1 256)
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "VtrSecurityWrapper.h"

namespace {

const char* const PASSWORD = "benchmark";

struct Measure {
  double seconds = 0;
  long peakKiB = 0;
  int status = -1;
};

// Runs fn in a child process; its exit status, wall time and peak resident memory.
Measure InChild(const std::function<int()>& fn) {
  Measure m;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.peakKiB = usage.ru_maxrss;
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return m;
}

int Run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  return 127;
}

bool MakeKey(const std::filesystem::path& dir) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Benchmark"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_set_pubkey(cert, key);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ku = X509V3_EXT_conf_nid(nullptr, &ctx, NID_key_usage, "critical,digitalSignature");
  X509_add_ext(cert, ku, -1);
  X509_EXTENSION_free(ku);
  X509_sign(cert, key, EVP_sha256());
  PKCS12* p12 = PKCS12_create(PASSWORD, "Benchmark", key, cert, nullptr, 0, 0, 0, 0, 0);
  FILE* f = fopen((dir / "key.p12").c_str(), "wb");
  i2d_PKCS12_fp(f, p12);
  fclose(f);
  f = fopen((dir / "cert.pem").c_str(), "wb");
  PEM_write_X509(f, cert);
  fclose(f);
  f = fopen((dir / "key.pem").c_str(), "wb");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  PKCS12_free(p12);
  X509_free(cert);
  EVP_PKEY_free(key);
  return true;
}

void MakeFile(const std::filesystem::path& path, long mib) {
  FILE* f = fopen(path.c_str(), "wb");
  std::vector<unsigned char> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i * 2654435761u >> 24);
  for (long i = 0; i < mib; ++i) fwrite(block.data(), 1, block.size(), f);
  fclose(f);
}

void Print(const char* what, long mib, const Measure& m) {
  printf("%-28s %6ld MiB  %8.2f s  %9ld KiB  %s\n", what, mib, m.seconds, m.peakKiB, m.status == 0 ? "ok" : "ERRORE");
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(atol(argv[i]));
  if (sizes.empty()) sizes = {1, 256};
  char tmpl[] = "/tmp/lumadex-bench.XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  MakeKey(dir);
  // The PKCS#12 engine switched on (engines start disabled).
  FILE* config = fopen((dir / "bench.cfg").c_str(), "wb");
  fputs("Plugins\\Pkcs12Plugin\\enabled=1\r\n", config);
  fclose(config);
  printf("%-28s %10s  %10s  %13s\n", "passo", "file", "tempo", "memoria");
  for (long mib : sizes) {
    const fs::path in = dir / "input.bin";
    MakeFile(in, mib);
    auto library = [&](bool sign) {
      return InChild([&] {
        InitSecurityWrapperEX(nullptr, (dir / "bench.cfg").c_str());
        int r = Login(0, "P12_ENGINE", (dir / "key.p12").c_str(), PASSWORD, nullptr);
        char* report = nullptr;
        if (r == 0 && sign)
          r = Pkcs7CreateFile(in.c_str(), (dir / "lib.p7m").c_str(), 0, nullptr, 0, 0, 0, 0, 1, &report, 1);
        else if (r == 0)
          r = Pkcs7OpenFile((dir / "lib.p7m").c_str(), (dir / "lib.out").c_str(), 0, &report);
        SafeDeleteCharArray(report);
        Unload();
        return r == 0 || r == 20127 ? 0 : 1;
      });
    };
    Print("libreria: firma", mib, library(true));
    Print("libreria: verifica", mib, library(false));
    Print("openssl cms: firma", mib, InChild([&] {
            return Run({"openssl", "cms", "-sign", "-binary", "-nodetach", "-outform", "DER", "-in", in.string(),
                        "-signer", (dir / "cert.pem").string(), "-inkey", (dir / "key.pem").string(), "-out",
                        (dir / "ossl.p7m").string()});
          }));
    Print("openssl cms: verifica", mib, InChild([&] {
            return Run({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-noverify", "-in",
                        (dir / "ossl.p7m").string(), "-out", (dir / "ossl.out").string()});
          }));
  }
  fs::remove_all(dir);
  return 0;
}
