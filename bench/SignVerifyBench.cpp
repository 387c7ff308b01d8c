// Signs, opens, encrypts and decrypts files of 1 MiB, 256 MiB and 3 GiB through the library's
// exported functions and, side by side, with `openssl cms` with and without -stream; prints the
// wall time and peak resident memory of each step. Every step runs in a child process of its own
// so that its peak memory is its own. Both sides use SHA-256, and each envelope is verified (or
// decrypted) by both tools. A text file of the same size is told from an envelope, signed,
// countersigned and time-stamped into an m7m beside the binary one: text is what the readers of
// PEM and base64 envelopes look at longest. The time stamps come from the loopback authority of
// the tests (testing/peers/tsa_peer.py), with a certificate of its own.
//
//   bench_sign_verify [MiB ...]        (default: 1 256 3072; files go to $TMPDIR or /tmp)
//
// Targets: at 256 MiB, library signing and opening each within 1.5 times the time of
// `openssl cms -sign -stream` on the same file; peak memory at most 64 MiB at every size.
// Beyond about 1.5 GiB openssl cannot read an envelope whole (nor sign without -stream): its
// steps that need to fail there, as the table notes; the 3 GiB signature is checked by openssl
// in the "large" test (README).
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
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

// A self-signed certificate and its key, as PEM files <name>.pem and <name>.key; with timeStamping
// the certificate of a time-stamp authority. The key, for the PKCS#12 file.
EVP_PKEY* MakeCertificate(const std::filesystem::path& dir, const char* name, bool timeStamping, X509** made) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), timeStamping ? 8 : 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_set_pubkey(cert, key);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  const std::pair<int, const char*> extensions[] = {
      {NID_key_usage, timeStamping ? "critical,digitalSignature" : "critical,digitalSignature,keyEncipherment"},
      {NID_ext_key_usage, timeStamping ? "critical,timeStamping" : nullptr}};
  for (const auto& [nid, value] : extensions) {
    if (!value) continue;
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
  }
  X509_sign(cert, key, EVP_sha256());
  FILE* f = fopen((dir / (std::string(name) + ".pem")).c_str(), "wb");
  PEM_write_X509(f, cert);
  fclose(f);
  f = fopen((dir / (std::string(name) + ".key")).c_str(), "wb");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  *made = cert;
  return key;
}

bool MakeKey(const std::filesystem::path& dir) {
  X509* cert = nullptr;
  EVP_PKEY* key = MakeCertificate(dir, "cert", false, &cert);
  PKCS12* p12 = PKCS12_create(PASSWORD, "Benchmark", key, cert, nullptr, 0, 0, 0, 0, 0);
  FILE* f = fopen((dir / "key.p12").c_str(), "wb");
  i2d_PKCS12_fp(f, p12);
  fclose(f);
  std::filesystem::rename(dir / "cert.key", dir / "key.pem");
  PKCS12_free(p12);
  X509_free(cert);
  EVP_PKEY_free(key);
  X509* tsa = nullptr;
  EVP_PKEY_free(MakeCertificate(dir, "tsa", true, &tsa));
  X509_free(tsa);
  return true;
}

// The loopback time-stamp authority, for as long as the object lives: its RFC 3161 TCP address,
// empty when it could not be started.
class TimeStampAuthority {
 public:
  explicit TimeStampAuthority(const std::filesystem::path& dir) {
    int toPeer[2], fromPeer[2];
    if (pipe2(toPeer, O_CLOEXEC) != 0) return;
    if (pipe2(fromPeer, O_CLOEXEC) != 0) {
      close(toPeer[0]);
      close(toPeer[1]);
      return;
    }
    const std::string cert = (dir / "tsa.pem").string(), key = (dir / "tsa.key").string();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(toPeer[0], 0);
      dup2(fromPeer[1], 1);
      execl("/usr/bin/python3", "python3", LUMADEX_TSA_PEER_SCRIPT, "--cert", cert.c_str(), "--key", key.c_str(),
            "--certs", cert.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(toPeer[0]);
    close(fromPeer[1]);
    input_ = toPeer[1];
    FILE* said = fdopen(fromPeer[0], "r");
    int http = 0, tcp = 0;
    if (said && fscanf(said, "PORTS %d %d", &http, &tcp) == 2) address_ = "127.0.0.1:" + std::to_string(tcp);
    if (said) fclose(said);
  }
  ~TimeStampAuthority() {
    // The end of its input stops the peer.
    if (input_ >= 0) close(input_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  const std::string& Address() const { return address_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::string address_;
};

void MakeFile(const std::filesystem::path& path, long mib) {
  FILE* f = fopen(path.c_str(), "wb");
  std::vector<unsigned char> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i * 2654435761u >> 24);
  for (long i = 0; i < mib; ++i) fwrite(block.data(), 1, block.size(), f);
  fclose(f);
}

// Lines of text, as a long contract or a log would have them.
void MakeTextFile(const std::filesystem::path& path, long mib) {
  FILE* f = fopen(path.c_str(), "wb");
  std::string block;
  for (long line = 0; block.size() < (1u << 20); ++line)
    block += "Art. " + std::to_string(line) + " - Le parti convengono che il presente atto sia firmato e marcato.\n";
  block.resize(1 << 20);
  block.back() = '\n';
  for (long i = 0; i < mib; ++i) fwrite(block.data(), 1, block.size(), f);
  fclose(f);
}

constexpr long TARGET_PEAK_KIB = 64 * 1024;

// openssl holds no object beyond this in memory (BUF_MEM's limit): beyond it, it neither signs
// without -stream nor reads an envelope whole.
constexpr long OPENSSL_LIMIT_MIB = 1536;

void Print(const char* what, long mib, const Measure& m) {
  const bool library = strncmp(what, "libreria", 8) == 0;
  const char* note = "";
  if (library && m.peakKiB > TARGET_PEAK_KIB) note = "  (oltre 64 MiB)";
  if (!library && m.status != 0 && mib > OPENSSL_LIMIT_MIB) note = "  (limite di openssl: 1,5 GiB in memoria)";
  printf("%-48s %6ld MiB  %8.2f s  %9ld KiB  %s%s\n", what, mib, m.seconds, m.peakKiB, m.status == 0 ? "ok" : "ERRORE",
         note);
  fflush(stdout);
}

// The library in a child: starts, logs in with the benchmark key, runs op; expected is the
// answer of a step done right, besides 0.
Measure Library(const std::filesystem::path& dir, const std::function<int()>& op, int expected = 0) {
  return InChild([&] {
    InitSecurityWrapperEX(nullptr, (dir / "bench.cfg").c_str());
    int r = Login(0, "P12_ENGINE", (dir / "key.p12").c_str(), PASSWORD, nullptr);
    if (r == 0) r = op();
    Unload();
    // 20127: no certificate-verification engine is installed, a warning here.
    return r == 0 || r == 20127 || r == expected ? 0 : 1;
  });
}

// The content a step wrote must be the input again: a step that wrote anything else failed.
bool SameFiles(const std::filesystem::path& a, const std::filesystem::path& b) {
  FILE* fa = fopen(a.c_str(), "rb");
  FILE* fb = fopen(b.c_str(), "rb");
  bool same = fa && fb;
  std::vector<char> x(1 << 20), y(1 << 20);
  while (same) {
    const size_t n = fread(x.data(), 1, x.size(), fa), m = fread(y.data(), 1, y.size(), fb);
    same = n == m && std::equal(x.begin(), x.begin() + static_cast<long>(n), y.begin());
    if (n == 0) break;
  }
  if (fa) fclose(fa);
  if (fb) fclose(fb);
  return same;
}

Measure Checked(Measure m, const std::filesystem::path& out, const std::filesystem::path& in) {
  if (m.status == 0 && !SameFiles(out, in)) m.status = 2;
  return m;
}

Measure Openssl(const std::vector<std::string>& argv) {
  return InChild([&] { return Run(argv); });
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(atol(argv[i]));
  if (sizes.empty()) sizes = {1, 256, 3072};
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/lumadex-bench.XXXXXX";
  const fs::path dir = mkdtemp(tmpl.data());
  MakeKey(dir);
  const TimeStampAuthority tsa(dir);
  // The PKCS#12 engine switched on (engines start disabled); SHA-256 as openssl uses it. The
  // time-stamp engine asks the loopback authority over TCP.
  FILE* config = fopen((dir / "bench.cfg").c_str(), "wb");
  fputs("Plugins\\Pkcs12Plugin\\enabled=1\r\nBaseConfig\\CadesSign=1\r\n", config);
  if (!tsa.Address().empty())
    fprintf(config, "Plugins\\TSSPlugin\\enabled=1\r\nPlugins\\TSSPlugin\\connectiontype=0\r\n"
                    "Plugins\\TSSPlugin\\server=%s\r\n", tsa.Address().c_str());
  fclose(config);
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  auto path = [&](const char* name) { return (dir / name).string(); };
  auto sign = [&](const std::string& out, bool stream, const char* form = "DER") {
    std::vector<std::string> a = {"openssl", "cms", "-sign", "-binary", "-nodetach", "-md", "sha256", "-outform", form,
                                  "-in", path("input.bin"), "-signer", cert, "-inkey", key, "-out", out};
    if (stream) a.insert(a.begin() + 3, "-stream");
    return a;
  };
  auto verify = [&](const std::string& in, const char* form = "DER") {
    return std::vector<std::string>{"openssl", "cms", "-verify", "-binary", "-inform", form, "-noverify",
                                    "-in", in, "-out", path("ossl.out")};
  };
  auto encrypt = [&](const std::string& out, bool stream, const char* form = "DER") {
    std::vector<std::string> a = {"openssl", "cms", "-encrypt", "-binary", "-des3", "-outform", form,
                                  "-in", path("input.bin"), "-out", out, cert};
    if (stream) a.insert(a.begin() + 3, "-stream");
    return a;
  };
  auto decrypt = [&](const std::string& in, const char* form = "DER") {
    return std::vector<std::string>{"openssl", "cms", "-decrypt", "-binary", "-inform", form, "-in", in,
                                    "-inkey", key, "-recip", cert, "-out", path("ossl.out")};
  };
  auto open = [&](const std::string& in) {
    return Checked(Library(dir,
                           [&] {
                             char* report = nullptr;
                             int r = Pkcs7OpenFile(in.c_str(), path("lib.out").c_str(), 0, &report);
                             SafeDeleteCharArray(report);
                             return r;
                           }),
                   path("lib.out"), path("input.bin"));
  };
  printf("%-48s %10s  %10s  %13s\n", "passo", "file", "tempo", "memoria");
  for (long mib : sizes) {
    MakeFile(dir / "input.bin", mib);
    Print("libreria: firma", mib, Library(dir, [&] {
            char* report = nullptr;
            int r = Pkcs7CreateFile(path("input.bin").c_str(), path("lib.p7m").c_str(), 0, nullptr, 0, 0, 0, 0, 1,
                                    &report, 1);
            SafeDeleteCharArray(report);
            return r;
          }));
    Print("openssl cms: firma", mib, Openssl(sign(path("ossl.p7m"), false)));
    Print("openssl cms: firma -stream", mib, Openssl(sign(path("ossl-stream.p7m"), true)));
    fs::remove(path("ossl.p7m"));
    Print("libreria: apre la propria", mib, open(path("lib.p7m")));
    fs::remove(path("lib.out"));
    Print("openssl cms: verifica della libreria", mib,
          Checked(Openssl(verify(path("lib.p7m"))), path("ossl.out"), path("input.bin")));
    // A countersigner reads the content only to carry it over: the count of the signers is read
    // without it.
    Print("libreria: controfirma della propria", mib, Library(dir, [&] {
            return Pkcs7CreateFile(path("lib.p7m").c_str(), path("lib-cf.p7m").c_str(), 0, nullptr, 0, 10, 0, 0, 1,
                                   nullptr, 1);
          }));
    for (const char* name : {"lib.p7m", "lib-cf.p7m"}) fs::remove(path(name));
    Print("libreria: apre quella -stream", mib, open(path("ossl-stream.p7m")));
    fs::remove(path("lib.out"));
    Print("openssl cms: verifica -stream", mib, Openssl(verify(path("ossl-stream.p7m"))));
    fs::remove(path("ossl-stream.p7m"));
    // The same envelope as PEM text, decoded as it is read.
    Print("openssl cms: firma -stream in PEM", mib, Openssl(sign(path("ossl-stream.pem"), true, "PEM")));
    Print("libreria: apre quella in PEM", mib, open(path("ossl-stream.pem")));
    fs::remove(path("lib.out"));
    Print("openssl cms: verifica in PEM", mib, Openssl(verify(path("ossl-stream.pem"), "PEM")));
    fs::remove(path("ossl-stream.pem"));

    Print("libreria: cifra", mib, Library(dir, [&] {
            char* report = nullptr;
            int r = Pkcs7CreateFile(path("input.bin").c_str(), path("lib.enc").c_str(), 1, "ONLYME", 0, 0, 0, 0, 1,
                                    &report, 1);
            SafeDeleteCharArray(report);
            return r;
          }));
    Print("openssl cms: cifra", mib, Openssl(encrypt(path("ossl.enc"), false)));
    fs::remove(path("ossl.enc"));
    Print("openssl cms: cifra -stream", mib, Openssl(encrypt(path("ossl-stream.enc"), true)));
    Print("libreria: decifra la propria", mib, open(path("lib.enc")));
    fs::remove(path("lib.out"));
    Print("openssl cms: decifra della libreria", mib,
          Checked(Openssl(decrypt(path("lib.enc"))), path("ossl.out"), path("input.bin")));
    fs::remove(path("lib.enc"));
    Print("libreria: decifra quella -stream", mib, open(path("ossl-stream.enc")));
    fs::remove(path("lib.out"));
    Print("openssl cms: decifra -stream", mib, Openssl(decrypt(path("ossl-stream.enc"))));
    Print("openssl cms: cifra -stream in PEM", mib, Openssl(encrypt(path("ossl-stream.pem"), true, "PEM")));
    Print("libreria: decifra quella in PEM", mib, open(path("ossl-stream.pem")));
    fs::remove(path("lib.out"));
    Print("openssl cms: decifra in PEM", mib, Openssl(decrypt(path("ossl-stream.pem"), "PEM")));
    fs::remove(path("ossl-stream.pem"));

    // A text file of the same size: no envelope, which takes no longer to tell than for the binary
    // file, then signed and time-stamped into an m7m as the binary file is.
    MakeTextFile(dir / "testo.txt", mib);
    const auto fileType = [&](const char* name) {
      return Library(dir, [&] { return GetFileTypeP7(path(name).c_str(), -1, nullptr, nullptr, nullptr); }, 20102);
    };
    Print("libreria: tipo di un file binario", mib, fileType("input.bin"));
    Print("libreria: tipo di un file di testo", mib, fileType("testo.txt"));
    Print("libreria: firma di un file di testo", mib, Library(dir, [&] {
            return Pkcs7CreateFile(path("testo.txt").c_str(), path("testo.p7m").c_str(), 0, nullptr, 0, 0, 0, 0, 1,
                                   nullptr, 1);
          }));
    Print("openssl cms: firma -stream di un file di testo", mib, Openssl([&] {
            std::vector<std::string> a = sign(path("ossl-testo.p7m"), true);
            *std::find(a.begin(), a.end(), path("input.bin")) = path("testo.txt");
            return a;
          }()));
    if (!tsa.Address().empty()) {
      for (const char* name : {"input.bin", "testo.txt"}) {
        const std::string what = std::string("libreria: marca m7m di un file ") +
                                 (name == std::string("input.bin") ? "binario" : "di testo");
        Print(what.c_str(), mib, Library(dir, [&] {
                return Pkcs7CreateFile(path(name).c_str(), path("marca.m7m").c_str(), 2, nullptr, 0, 0, 0, 0, 5,
                                       nullptr, 1);
              }));
        fs::remove(path("marca.m7m"));
      }
    }
    for (const char* name : {"ossl-stream.enc", "ossl.out", "input.bin", "testo.txt", "testo.p7m", "ossl-testo.p7m"})
      fs::remove(path(name));
  }
  fs::remove_all(dir);
  return 0;
}
