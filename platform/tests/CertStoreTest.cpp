/*
 * Checks CertStore: a fixed set of store names, each opened in an owner-only folder below the
 * user's data folder, with certificates saved as PEM files named by their SHA-1 thumbprint, lookup
 * by subject or thumbprint, key-file references, and removal. For ROOT it also checks how the
 * system roots OpenSSL reads from SSL_CERT_FILE and SSL_CERT_DIR are merged in. SetUp points these
 * variables and XDG_DATA_HOME into a fresh TempDir, and TearDown unsets them. Certificates come
 * from the shared test PKI, and the RAII deleters free what the store hands back.
 */
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/CertStore.h"
#include "testing/TempDir.h"
#include "testing/TestPki.h"

using namespace platform;
using lumadex::testsupport::RunTool;
using lumadex::testsupport::SharedTestPki;

namespace {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct StackFree {
  // sk_X509_pop_free frees each certificate in the stack as well as the stack itself, so an
  // Enumerate result held this way releases everything it returned.
  void operator()(STACK_OF(X509) * certs) const { sk_X509_pop_free(certs, X509_free); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), StackFree>;

// Reads the first PEM certificate of the test PKI's file for kind. The pointer stays empty when
// the file cannot be opened or parsed.
X509Ptr LoadCert(const std::string& kind) {
  X509Ptr cert;
  if (BIO* file = BIO_new_file(SharedTestPki().CertPem(kind).c_str(), "r")) {
    cert.reset(PEM_read_bio_X509(file, nullptr, nullptr, nullptr));
    BIO_free(file);
  }
  return cert;
}

// One-line subject text of each certificate, kept in stack order so tests can check ordering. The
// 512-byte buffer cuts longer names.
std::vector<std::string> Subjects(STACK_OF(X509) * certs) {
  std::vector<std::string> out;
  for (int i = 0; i < sk_X509_num(certs); ++i) {
    char text[512];
    X509_NAME_oneline(X509_get_subject_name(sk_X509_value(certs, i)), text, sizeof text);
    out.push_back(text);
  }
  return out;
}

std::string SubjectOf(const X509* cert) {
  char text[512];
  X509_NAME_oneline(X509_get_subject_name(cert), text, sizeof text);
  return text;
}

// Every store lives under a fresh user data folder, with a system bundle that the test decides.
class CertStoreTest : public testing::Test {
 protected:
  // No store or system root outside the TempDir is seen. The bundle file does not exist until
  // SetSystemBundle writes it, and the certificate folder starts empty.
  void SetUp() override {
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("SSL_CERT_FILE", (dir / "system-roots.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", (dir / "system-certs").c_str(), 1);
    std::filesystem::create_directory(dir / "system-certs");
  }
  void TearDown() override {
    unsetenv("XDG_DATA_HOME");
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
  }
  // Overwrites the bundle with the PEM files of kinds concatenated in the given order.
  void SetSystemBundle(const std::vector<std::string>& kinds) {
    std::ofstream bundle(dir / "system-roots.pem");
    for (const std::string& kind : kinds) bundle << std::ifstream(SharedTestPki().CertPem(kind)).rdbuf();
  }
  // Copies the PEM under fileName. Only some names are read by OpenSSL's folder lookup; see
  // RootAddsTheSystemRootsReadOnly.
  void AddToSystemFolder(const std::string& kind, const std::string& fileName) {
    std::filesystem::copy_file(SharedTestPki().CertPem(kind), dir / "system-certs/" + fileName);
  }
  TempDir dir;
};

// Names are matched against a fixed set regardless of case and reported in their own spelling.
// Unknown, path-like or empty names give null.
TEST_F(CertStoreTest, OnlyTheNamedStoresOpenEachInItsPrivateFolder) {
  for (const char* name : {"MY", "CA", "ROOT", "SPC", "AddressBook"}) {
    auto store = CertStore::Open(name);
    ASSERT_NE(store, nullptr) << name;
    EXPECT_EQ(store->Folder(), dir / "data/lumadex/certstores/" + name);
    struct stat st {};
    ASSERT_EQ(stat(store->Folder().c_str(), &st), 0);
    // 0077 covers every group and other permission bit; all must be clear.
    EXPECT_EQ(st.st_mode & 0077, 0u) << name;
  }
  auto lower = CertStore::Open("addressbook");
  ASSERT_NE(lower, nullptr);
  EXPECT_EQ(lower->Name(), "AddressBook");
  EXPECT_EQ(CertStore::Open("TRUST"), nullptr);
  EXPECT_EQ(CertStore::Open("../MY"), nullptr);
  EXPECT_EQ(CertStore::Open(""), nullptr);
}

TEST_F(CertStoreTest, FileIsNamedAfterTheSha1ThumbprintOpenSslComputes) {
  X509Ptr signer = LoadCert("signer");
  auto store = CertStore::Open("MY");
  ASSERT_TRUE(store->Add(signer.get()));
  // The openssl CLI prints "SHA1 Fingerprint=AB:CD:...". Keeping only the hex digits after '='
  // gives "ABCD...", which CertThumbprint must equal.
  std::string fingerprint = RunTool({"openssl", "x509", "-in", SharedTestPki().CertPem("signer"), "-noout",
                                     "-fingerprint", "-sha1"});
  std::string hex;
  for (char c : fingerprint.substr(fingerprint.find('=') + 1))
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
  EXPECT_EQ(CertThumbprint(signer.get()), hex);
  // The directory count that follows then proves this .pem is the only entry.
  EXPECT_TRUE(FileExists(store->Folder() + "/" + hex + ".pem"));
  // Nothing else: no temporary left behind, no key reference without a key.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(store->Folder()), {}), 1);
}

TEST_F(CertStoreTest, AddEnumerateFindAndRemove) {
  X509Ptr signer = LoadCert("signer"), encrypt = LoadCert("encrypt"), qualified = LoadCert("qualified");
  auto store = CertStore::Open("MY");
  ASSERT_TRUE(store->Add(signer.get(), "/keys/signer.key.pem"));
  ASSERT_TRUE(store->Add(encrypt.get()));
  ASSERT_TRUE(store->Add(signer.get()));  // again, without a key: the reference stays
  // A file that is not a certificate is passed over, and a FIFO is not waited for.
  ASSERT_TRUE(WriteFileAtomically(store->Folder() + "/0000000000000000000000000000000000000000.pem", "rubbish"));
  // A FIFO under a thumbprint-like name must be skipped without blocking Enumerate.
  ASSERT_EQ(mkfifo((store->Folder() + "/1111111111111111111111111111111111111111.pem").c_str(), 0600), 0);

  X509StackPtr all(store->Enumerate());
  // Two entries: signer is listed once despite two adds, and the rubbish file and the FIFO are
  // passed over.
  ASSERT_EQ(sk_X509_num(all.get()), 2);
  // The listing is expected in thumbprint order, so signer's index depends on which thumbprint
  // sorts first.
  bool signerFirst = CertThumbprint(signer.get()) < CertThumbprint(encrypt.get());
  EXPECT_EQ(Subjects(all.get())[signerFirst ? 0 : 1], SubjectOf(signer.get()));

  X509Ptr bySubject(store->FindBySubject(X509_get_subject_name(encrypt.get())));
  ASSERT_NE(bySubject, nullptr);
  EXPECT_EQ(X509_cmp(bySubject.get(), encrypt.get()), 0);
  EXPECT_EQ(X509Ptr(store->FindBySubject(X509_get_subject_name(qualified.get()))), nullptr);

  std::string thumbprint = CertThumbprint(encrypt.get());
  std::string spaced;
  // Lowercases only the first digit of each pair and joins pairs with colons, so "ABCD" becomes
  // "aB:cD". Lookup must accept mixed case and separators.
  for (size_t i = 0; i < thumbprint.size(); i += 2)
    spaced += (i ? ":" : "") + std::string(1, std::tolower(thumbprint[i])) + thumbprint[i + 1];
  for (const std::string& form : {thumbprint, spaced}) {
    X509Ptr byThumbprint(store->FindByThumbprint(form));
    ASSERT_NE(byThumbprint, nullptr) << form;
    EXPECT_EQ(X509_cmp(byThumbprint.get(), encrypt.get()), 0);
  }
  // Dropping the first byte must not match, so a partial thumbprint finds nothing.
  EXPECT_EQ(X509Ptr(store->FindByThumbprint(thumbprint.substr(2))), nullptr);
  EXPECT_EQ(X509Ptr(store->FindByThumbprint(CertThumbprint(qualified.get()))), nullptr);

  EXPECT_EQ(store->KeyFileOf(signer.get()), "/keys/signer.key.pem");
  EXPECT_EQ(store->KeyFileOf(encrypt.get()), "");

  EXPECT_TRUE(store->Remove(signer.get()));
  // The file is already gone, so a second Remove reports false, and the key reference went with
  // the first.
  EXPECT_FALSE(store->Remove(signer.get()));
  EXPECT_EQ(store->KeyFileOf(signer.get()), "");
  EXPECT_EQ(X509Ptr(store->FindBySubject(X509_get_subject_name(signer.get()))), nullptr);
  // The stores are separate folders.
  X509StackPtr other(CertStore::Open("CA")->Enumerate());
  // A certificate added to MY never appears in CA.
  EXPECT_EQ(sk_X509_num(other.get()), 0);
}

TEST_F(CertStoreTest, SubjectMatchIgnoresTheStringTypesOfTheName) {
  // The CA's name is encoded as PrintableString; a name typed by a program comes as UTF8String.
  X509Ptr ca = LoadCert("ca");
  auto store = CertStore::Open("CA");
  ASSERT_TRUE(store->Add(ca.get()));
  // X509_NAME_new allocates a name that must be freed after the lookup. In each add, length -1
  // means strlen, loc -1 appends, and set 0 starts a new RDN.
  X509_NAME* typed = X509_NAME_new();
  for (auto [field, value] : std::vector<std::pair<const char*, const char*>>{
           {"C", "IT"}, {"O", "Lumadex Test"}, {"OU", "Certification Service"}, {"CN", "lumadex  test ca"}})
    X509_NAME_add_entry_by_txt(typed, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
  X509Ptr found(store->FindBySubject(typed));
  X509_NAME_free(typed);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(X509_cmp(found.get(), ca.get()), 0);
}

TEST_F(CertStoreTest, RootAddsTheSystemRootsReadOnly) {
  X509Ptr ca = LoadCert("ca"), tsa = LoadCert("tsa"), signer = LoadCert("signer"), expired = LoadCert("expired");
  SetSystemBundle({"ca", "tsa"});
  // The folder counts with the names OpenSSL looks up, and only with those.
  char hashed[16];
  // Builds the subject-hash name OpenSSL's folder lookup uses: a hash of 0x1a2b3c4d gives
  // "1a2b3c4d.0".
  snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(expired.get()));
  AddToSystemFolder("expired", hashed);
  // Neither this name nor "tsa-again.0" is a subject-hash name of its certificate, so neither file
  // may be listed.
  AddToSystemFolder("qualified", "qualified.pem");
  AddToSystemFolder("tsa", "tsa-again.0");

  auto root = CertStore::Open("ROOT");
  ASSERT_TRUE(root->Add(signer.get()));
  ASSERT_TRUE(root->Add(ca.get()));  // also a system root: listed once

  X509StackPtr all(root->Enumerate());
  // The user's own come first, then the system's in the order OpenSSL reads them.
  std::vector<std::string> expected = {SubjectOf(tsa.get()), SubjectOf(expired.get())};
  std::vector<std::string> subjects = Subjects(all.get());
  // Four entries: the user's signer and ca, then the system's tsa from the bundle and expired from
  // the folder. ca is not repeated from the bundle.
  ASSERT_EQ(subjects.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(subjects.begin() + 2, subjects.end()), expected);
  // false leaves out the system roots, leaving the user's two.
  EXPECT_EQ(sk_X509_num(X509StackPtr(root->Enumerate(false)).get()), 2);

  X509Ptr bySubject(root->FindBySubject(X509_get_subject_name(tsa.get())));
  ASSERT_NE(bySubject, nullptr);
  X509Ptr byThumbprint(root->FindByThumbprint(CertThumbprint(tsa.get())));
  ASSERT_NE(byThumbprint, nullptr);
  EXPECT_EQ(X509_cmp(byThumbprint.get(), tsa.get()), 0);
  // A system root cannot be removed from the store.
  EXPECT_FALSE(root->Remove(tsa.get()));
  EXPECT_TRUE(root->Remove(ca.get()));
  // Still 4 after removing the user's ca, because ca remains listed as a system root from the
  // bundle.
  EXPECT_EQ(sk_X509_num(X509StackPtr(root->Enumerate()).get()), 4);

  // Other stores never show the system's roots.
  EXPECT_EQ(X509Ptr(CertStore::Open("MY")->FindByThumbprint(CertThumbprint(tsa.get()))), nullptr);
}

}  // namespace
