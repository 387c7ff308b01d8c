/*
 * Helpers for the PKCS#12 engine's tests. P12EngineTest gives each test its own folders and a
 * fixed volume serial, starts the GUI and initialises the engine; TearDown undoes those steps so
 * the next test starts from defaults. The builders put together DER PKCS#12 structures from the
 * shared test PKI's PEM keys and certificates, rewrite their PBE parameters, or make one whose
 * content does not parse. EncryptionNids reads back the algorithms, and RunProgram runs a program
 * with given standard input and collects its output and exit status. The builders and readers free
 * their OpenSSL objects and hand back plain bytes or vectors.
 */
#include "engines/p12/tests/P12TestSupport.h"

#include <QApplication>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "engines/p12/P12Common.h"
#include "platform/CertStore.h"
#include "platform/MachineIdentity.h"
#include "testing/HostLog.h"
#include "testing/ProcessEnvironment.h"
#include "testing/dialogdriver/DialogDriver.h"

// Passed to posix_spawn so that a spawned program inherits this process's environment, including
// the LUMADEX_VOLUME_SERIAL that SetUp sets.
extern char** environ;

namespace p12test {
namespace {

template <typename T, void (*F)(T*)>
struct Freer {
  void operator()(T* p) const { F(p); }
};

// Returns null when the file cannot be opened or holds no PEM private key; no password is
// supplied, and the caller frees the key.
EVP_PKEY* LoadKey(const std::string& path) {
  EVP_PKEY* key = nullptr;
  if (BIO* file = BIO_new_file(path.c_str(), "r")) {
    key = PEM_read_bio_PrivateKey(file, nullptr, nullptr, nullptr);
    BIO_free(file);
  }
  return key;
}

// i2d_PKCS12 allocates the buffer; a negative length on failure yields an empty string, and der
// stays null in that case.
std::string Der(PKCS12* p12) {
  unsigned char* der = nullptr;
  int length = i2d_PKCS12(p12, &der);
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(length > 0 ? length : 0));
  OPENSSL_free(der);
  return bytes;
}

}  // namespace

const lumadex::testsupport::TestPki& Pki() { return lumadex::testsupport::SharedTestPki(); }

// Null when the file cannot be opened or parsed; the caller frees the certificate with X509_free.
X509* LoadCert(const std::string& pemPath) {
  X509* cert = nullptr;
  if (BIO* file = BIO_new_file(pemPath.c_str(), "r")) {
    cert = PEM_read_bio_X509(file, nullptr, nullptr, nullptr);
    BIO_free(file);
  }
  return cert;
}

// The order matters: folders are redirected before the engine reads settings or stores, the log is
// cleared before the capture hook is set, and a failing Init aborts the test. The volume serial
// override is cleared in case an earlier test left one.
void P12EngineTest::SetUp() {
  lumadex::testsupport::UseOwnUserFolders(dir.path);
  setenv("LUMADEX_VOLUME_SERIAL", std::to_string(THIS_MACHINE).c_str(), 1);
  platform::SetVolumeSerialOverride(std::nullopt);
  ASSERT_TRUE(dialogdriver::StartGui());
  lumadex::testsupport::ClearHostLog();
  engine->Log = lumadex::testsupport::CaptureHostLog;
  engine->LoadSaveSettings(0);
  ASSERT_EQ(engine->Init(), 0);
}

// Dialogs are closed before Finalize so that none is left open. The hooks, the global p12Settings
// and the serial override are reset because tests change them.
void P12EngineTest::TearDown() {
  dialogdriver::CloseAllDialogs();
  engine->Finalize();
  engine->Log = nullptr;
  engine->ReadConfig = nullptr;
  p12Settings = P12Settings{};
  platform::SetVolumeSerialOverride(std::nullopt);
}

// Copying overwrites any earlier copy, so a test can alter its file without touching the shared
// PKI.
std::string P12EngineTest::Fixture(const std::string& name) const {
  std::string copy = dir / name;
  std::filesystem::copy_file(Pki().File(name), copy, std::filesystem::copy_options::overwrite_existing);
  return copy;
}

// Returns OpenSession's code, where 0 is success; the call runs under WithoutDialog.
int P12EngineTest::Open(const std::string& file, const char* password, int* session, const char* subject) {
  return WithoutDialog([&] { return pse->OpenSession(session, nullptr, password, file.c_str(), subject); });
}

// Empty when the store cannot be opened; the enumerated stack and its certificates are freed once
// the thumbprints are taken.
std::vector<std::string> P12EngineTest::MyStore() const {
  std::vector<std::string> thumbprints;
  auto store = platform::CertStore::Open("MY");
  if (!store) return thumbprints;
  STACK_OF(X509)* certs = store->Enumerate(false);
  for (int i = 0; i < sk_X509_num(certs); ++i) thumbprints.push_back(platform::CertThumbprint(sk_X509_value(certs, i)));
  sk_X509_pop_free(certs, X509_free);
  return thumbprints;
}

// Each bag goes into the plain or the encrypted bag stack, and PKCS12_add_cert and PKCS12_add_key
// create a stack on first use. A failed bag is reported and skipped while the loop goes on.
std::string MakePkcs12(const std::vector<Bag>& bags, const char* password) {
  STACK_OF(PKCS12_SAFEBAG)* plain = nullptr;
  STACK_OF(PKCS12_SAFEBAG)* encrypted = nullptr;
  for (const Bag& wanted : bags) {
    PKCS12_SAFEBAG* bag = nullptr;
    STACK_OF(PKCS12_SAFEBAG)** into = wanted.encryptedSafe ? &encrypted : &plain;
    if (wanted.kind == Bag::CERT) {
      X509* cert = LoadCert(Pki().CertPem(wanted.of));
      bag = PKCS12_add_cert(into, cert);
      X509_free(cert);
    } else {
      EVP_PKEY* key = LoadKey(Pki().KeyPem(wanted.of));
      // A nid of -1 leaves the key in a plain key bag; otherwise it is shrouded with triple-DES
      // PBE at 2048 iterations under password.
      int nid = wanted.kind == Bag::SHROUDED_KEY ? NID_pbe_WithSHA1And3_Key_TripleDES_CBC : -1;
      bag = PKCS12_add_key(into, key, 0, 2048, nid, password);
      EVP_PKEY_free(key);
    }
    EXPECT_NE(bag, nullptr);
    // The local key id is attached only to a bag that was made and only when an id was given.
    if (bag && !wanted.localKeyId.empty())
      PKCS12_add_localkeyid(bag, reinterpret_cast<unsigned char*>(const_cast<char*>(wanted.localKeyId.data())),
                            static_cast<int>(wanted.localKeyId.size()));
  }
  STACK_OF(PKCS7)* safes = nullptr;
  // The encrypted safe is added first, so readers such as EncryptionNids meet it before the plain
  // one.
  if (encrypted) PKCS12_add_safe(&safes, encrypted, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, 2048, password);
  if (plain) PKCS12_add_safe(&safes, plain, -1, 0, nullptr);
  PKCS12* p12 = PKCS12_add_safes(safes, 0);
  // The MAC covers the whole authenticated safe with password, 2048 iterations, the default digest
  // and a salt that OpenSSL generates.
  EXPECT_EQ(PKCS12_set_mac(p12, password, -1, nullptr, 0, 2048, nullptr), 1);
  std::string der = Der(p12);
  PKCS12_free(p12);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  sk_PKCS12_SAFEBAG_pop_free(plain, PKCS12_SAFEBAG_free);
  sk_PKCS12_SAFEBAG_pop_free(encrypted, PKCS12_SAFEBAG_free);
  return der;
}

// Only the algorithm identifiers are replaced, with the same nid, the new count and a fixed salt.
// The ciphertext is not re-encrypted, so decrypting with the new parameters will not recover the
// original content.
std::string WithIterations(const std::string& der, const char* password, long keyIterations, long safeIterations,
                           bool mac) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
  STACK_OF(PKCS7)* safes = p12 ? PKCS12_unpack_authsafes(p12) : nullptr;
  EXPECT_NE(safes, nullptr);
  // A fixed salt makes the rewritten parameters the same on every run.
  static const unsigned char SALT[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The parameters alone: building them derives nothing.
  auto pbe = [](int nid, long iterations) { return PKCS5_pbe_set(nid, static_cast<int>(iterations), SALT, 8); };
  for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
    PKCS7* safe = sk_PKCS7_value(safes, i);
    // A count of 0 leaves that kind of parameter as it was.
    if (PKCS7_type_is_encrypted(safe) && safeIterations) {
      // The reference lets the new identifier replace the old one inside the safe after the old
      // one is freed.
      X509_ALGOR*& algorithm = safe->d.encrypted->enc_data->algorithm;
      X509_ALGOR* changed = pbe(OBJ_obj2nid(algorithm->algorithm), safeIterations);
      X509_ALGOR_free(algorithm);
      algorithm = changed;
    } else if (PKCS7_type_is_data(safe) && keyIterations) {
      STACK_OF(PKCS12_SAFEBAG)* bags = PKCS12_unpack_p7data(safe);
      for (int b = 0; b < sk_PKCS12_SAFEBAG_num(bags); ++b) {
        PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, b);
        // Only shrouded key bags carry PBE parameters; plain keys and certificates are skipped.
        if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) continue;
        X509_ALGOR* algorithm = nullptr;
        X509_SIG_getm(const_cast<X509_SIG*>(PKCS12_SAFEBAG_get0_pkcs8(bag)), &algorithm, nullptr);
        X509_ALGOR* changed = pbe(OBJ_obj2nid(algorithm->algorithm), keyIterations);
        // The new parameters are copied into the identifier that the bag owns, and the temporary
        // one is then freed.
        EXPECT_EQ(X509_ALGOR_copy(algorithm, changed), 1);
        X509_ALGOR_free(changed);
      }
      PKCS7* repacked = PKCS12_pack_p7data(bags);
      sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
      // sk_PKCS7_set does not free the element it replaces, so the old safe is freed here first.
      PKCS7_free(safe);
      sk_PKCS7_set(safes, i, repacked);
    }
  }
  // The rebuilt structure has no MAC until one is set, so mac=false gives a structure with none.
  PKCS12* rebuilt = PKCS12_add_safes(safes, 0);
  if (mac) {
      EXPECT_EQ(PKCS12_set_mac(rebuilt, password, -1, nullptr, 0, 2048, nullptr), 1);
  }
  std::string out = Der(rebuilt);
  PKCS12_free(rebuilt);
  PKCS12_free(p12);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  return out;
}

// The MAC is computed over the safe's bytes and not their meaning, so it verifies; only unpacking
// the bags fails.
std::string MakeUnreadablePkcs12(const char* password) {
  PKCS7* data = PKCS7_new();
  PKCS7_set_type(data, NID_pkcs7_data);
  // These bytes are the safe's entire content.
  static const unsigned char NOT_BAGS[] = {0x04, 0x03, 'x', 'y', 'z'};
  ASN1_OCTET_STRING_set(data->d.data, NOT_BAGS, sizeof NOT_BAGS);
  STACK_OF(PKCS7)* safes = sk_PKCS7_new_null();
  sk_PKCS7_push(safes, data);
  PKCS12* p12 = PKCS12_add_safes(safes, 0);
  EXPECT_EQ(PKCS12_set_mac(p12, password, -1, nullptr, 0, 2048, nullptr), 1);
  std::string der = Der(p12);
  PKCS12_free(p12);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  return der;
}

// Encrypted safes are not decrypted, so any keys shrouded inside them are not listed. Input that
// does not parse gives an empty vector, because sk_PKCS7_num of null is -1.
std::vector<int> EncryptionNids(const std::string& der) {
  std::vector<int> nids;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
  STACK_OF(PKCS7)* safes = p12 ? PKCS12_unpack_authsafes(p12) : nullptr;
  auto nidOf = [](const X509_ALGOR* algorithm) {
    int nid = OBJ_obj2nid(algorithm->algorithm);
    // For PBES2 the cipher nid is read from inside the parameters instead of the PBES2 nid itself;
    // parameters that do not unpack give NID_undef.
    if (nid != NID_pbes2) return nid;
    auto* pbe2 = static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter));
    nid = pbe2 ? OBJ_obj2nid(pbe2->encryption->algorithm) : NID_undef;
    PBE2PARAM_free(pbe2);
    return nid;
  };
  for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
    PKCS7* safe = sk_PKCS7_value(safes, i);
    if (OBJ_obj2nid(safe->type) == NID_pkcs7_encrypted) {
      nids.push_back(nidOf(safe->d.encrypted->enc_data->algorithm));
    } else if (OBJ_obj2nid(safe->type) == NID_pkcs7_data) {
      STACK_OF(PKCS12_SAFEBAG)* bags = PKCS12_unpack_p7data(safe);
      for (int b = 0; b < sk_PKCS12_SAFEBAG_num(bags); ++b) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, b);
        if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) continue;
        const X509_ALGOR* algorithm = nullptr;
        X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &algorithm, nullptr);
        nids.push_back(nidOf(algorithm));
      }
      sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  PKCS12_free(p12);
  return nids;
}

// Status stays -1 when a pipe or the spawn fails or the child ends by a signal. argv[0] must be a
// path, because posix_spawn does not search PATH.
ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& input) {
  ProgramResult result;
  int in[2], out[2], err[2];
  // The pipes are close-on-exec; dup2 onto 0, 1 and 2 clears that flag, so only those three
  // descriptors reach the child.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int started = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the child's pipe ends; otherwise reading would never see end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (started == 0 && !input.empty()) (void)!write(in[1], input.data(), input.size());
  // Closing the write end gives the child end of file after the input.
  close(in[1]);
  // Reads until end of file, retries on EINTR and stops on any other error.
  auto drain = [](int fd, std::string* text) {
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) != 0) {
      if (n > 0) text->append(chunk, static_cast<size_t>(n));
      else if (errno != EINTR) break;
    }
    close(fd);
  };
  drain(out[0], &result.out);
  drain(err[0], &result.err);
  if (started != 0) return result;
  int status = 0;
  // waitpid is retried when a signal interrupts it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace p12test
