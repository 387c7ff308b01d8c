#include "updater/SignedList.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "platform/AtomicFile.h"
#include "platform/CertificateTime.h"
#include "platform/OutsideFile.h"
#include "updater/InstallFolder.h"
#include "updater/ListRules.h"
#include "updater/PublisherWords.h"
#include "updater/SourceFile.h"

namespace updatra {
namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;

void FreeSigners(STACK_OF(X509)* signers) { sk_X509_free(signers); }

// Far above any set of anchors an installation trusts.
constexpr int64_t TRUST_LIMIT = 4 << 20;

// The last error with the words OpenSSL adds to it: a failed chain says there why it failed.
std::string OpenSslReason() {
  const char* data = nullptr;
  int flags = 0;
  unsigned long code = ERR_peek_last_error_data(&data, &flags);
  char text[256] = "";
  if (code) ERR_error_string_n(code, text, sizeof text);
  std::string reason = text;
  if (code && data && *data && (flags & ERR_TXT_STRING)) reason += std::string(" (") + data + ")";
  ERR_clear_error();
  return reason;
}

// The anchors of the installation only: the machine's roots never sign updates.
StorePtr TrustStore(const std::string& trustPemFile) {
  StorePtr store(X509_STORE_new());
  if (!store) return nullptr;
  // The installation's own file, read as it is: a link there is not followed, a FIFO not waited for.
  std::string pem;
  if (platform::ReadOutsideFile(trustPemFile.c_str(), TRUST_LIMIT, pem, platform::OutsideLinks::REFUSE) !=
      platform::ReadOutcome::DONE)
    return nullptr;
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!in) return nullptr;
  int anchors = 0;
  while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store.get(), cert) == 1) ++anchors;
    X509_free(cert);
  }
  ERR_clear_error();
  if (anchors == 0) return nullptr;
  // The chain is checked for any purpose; the code-signing usage is checked on the signer below,
  // since OpenSSL 3.0 has no purpose for it.
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  // Every certificate of the file is an anchor, a publisher's own or a CA below a root as much as
  // a root: the chain ends at the first of them it reaches. Only the store's certificates count
  // as anchors, never one that the signature carries; validity is checked all the way.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

// What the installations ask of a signer beyond its chain: well-formed extensions, the
// code-signing extended key usage and, when the certificate limits its key's usage, digital
// signatures among them. The publisher's tool asks the same before it signs.
enum class SignerUse { Fit, NoCodeSigning, NoDigitalSignature };
SignerUse MaySignUpdates(X509* cert) {
  if (X509_check_purpose(cert, -1, 0) != 1 || !(X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) ||
      !(X509_get_extended_key_usage(cert) & XKU_CODE_SIGN))
    return SignerUse::NoCodeSigning;
  // Without the extension every usage is allowed, and every bit is set.
  if (!(X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE)) return SignerUse::NoDigitalSignature;
  return SignerUse::Fit;
}

// Why the installations would refuse the signer today for its validity period, naming it;
// empty while it is valid. Each of them checks it, with the chain, at every run.
std::string OutsideValidity(const X509* cert) {
  const ASN1_TIME* from = X509_get0_notBefore(cert);
  const ASN1_TIME* to = X509_get0_notAfter(cert);
  std::string period = "dal " + platform::CertificateTimeText(from) + " al " + platform::CertificateTimeText(to);
  if (X509_cmp_current_time(from) > 0) return "non vale ancora: vale " + period;
  if (X509_cmp_current_time(to) < 0) return "è scaduto: valeva " + period;
  return {};
}

// PEM, else DER, as `openssl` reads them; a PEM key under a pass phrase asks for it at the
// terminal.
template <typename T, T* (*Pem)(BIO*, T**, pem_password_cb*, void*), T* (*Der)(BIO*, T**), void (*Free)(T*)>
std::unique_ptr<T, Deleter<T, Free>> ReadPemOrDer(const std::string& file) {
  BioPtr in(BIO_new_file(file.c_str(), "rb"));
  std::unique_ptr<T, Deleter<T, Free>> object(in ? Pem(in.get(), nullptr, nullptr, nullptr) : nullptr);
  if (in && !object && BIO_reset(in.get()) == 0) object.reset(Der(in.get(), nullptr));
  ERR_clear_error();
  return object;
}
constexpr auto ReadCertificate = ReadPemOrDer<X509, PEM_read_bio_X509, d2i_X509_bio, X509_free>;
constexpr auto ReadPrivateKey = ReadPemOrDer<EVP_PKEY, PEM_read_bio_PrivateKey, d2i_PrivateKey_bio, EVP_PKEY_free>;

// A detached CMS signature in DER over text: SHA-256, the signer's certificate inside, no
// S/MIME capabilities.
bool SignText(const std::string& text, X509* cert, EVP_PKEY* key, std::string* der) {
  const unsigned flags = CMS_BINARY | CMS_DETACHED | CMS_NOSMIMECAP;
  BioPtr content(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags | CMS_PARTIAL));
  if (!content || !cms || !CMS_add1_signer(cms.get(), cert, key, EVP_sha256(), flags) ||
      CMS_final(cms.get(), content.get(), nullptr, flags) != 1)
    return false;
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || i2d_CMS_bio(out.get(), cms.get()) != 1) return false;
  char* bytes = nullptr;
  long size = BIO_get_mem_data(out.get(), &bytes);
  der->assign(bytes, static_cast<size_t>(size));
  return true;
}

}  // namespace

std::string CanonicalListText(const updMaincls& list) {
  updMaincls canonical = list;
  canonical.UPDFilePath.clear();
  canonical.UPDLocation.clear();
  updFilesCol files;
  for (const updFilecls& record : list.DefaultFiles()) {
    if (updFilecls* copy = files.Add(record.Key, record.FileName)) {
      *copy = record;
      copy->PositionLocal.clear();
    }
  }
  canonical.SetDefaultFiles(std::move(files));
  return canonical.UPDText();
}

bool VerifyListSignature(const updMaincls& list, const std::string& signatureDer, const std::string& trustPemFile,
                         std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    ERR_clear_error();
    return false;
  };
  if (signatureDer.empty()) return fail("no signature");
  StorePtr store = TrustStore(trustPemFile);
  if (!store) return fail("no trust anchors in " + trustPemFile);

  BioPtr der(BIO_new_mem_buf(signatureDer.data(), static_cast<int>(signatureDer.size())));
  CmsPtr cms(der ? d2i_CMS_bio(der.get(), nullptr) : nullptr);
  if (!cms) return fail("signature unreadable");
  std::string text = CanonicalListText(list);
  BioPtr content(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!content) return fail("out of memory");
  if (CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY) != 1)
    return fail("signature not valid: " + OpenSslReason());

  std::unique_ptr<STACK_OF(X509), decltype(&FreeSigners)> signers(CMS_get0_signers(cms.get()), &FreeSigners);
  if (!signers || sk_X509_num(signers.get()) == 0) return fail("no signer");
  for (int i = 0; i < sk_X509_num(signers.get()); ++i) {
    switch (MaySignUpdates(sk_X509_value(signers.get(), i))) {
      case SignerUse::Fit: break;
      case SignerUse::NoCodeSigning: return fail("signer may not sign code");
      case SignerUse::NoDigitalSignature: return fail("signer's key usage lacks digitalSignature");
    }
  }
  return true;
}

bool PublishList(const std::string& listFile, const std::string& certFile, const std::string& keyFile,
                 std::string* error) {
  // The list is written back over the file it came from: whatever stops the publishing leaves
  // it, and every other file of the publisher, as it was.
  auto refuse = [&](const std::string& why) {
    if (error) *error = listFile + ": " + why + "; il file resta com'era";
    ERR_clear_error();
    return false;
  };
  X509Ptr cert = ReadCertificate(certFile);
  if (!cert) return refuse("nessun certificato leggibile in " + certFile);
  switch (MaySignUpdates(cert.get())) {
    case SignerUse::Fit: break;
    case SignerUse::NoCodeSigning:
      return refuse("il certificato di " + certFile +
                    " non consente la firma del codice (uso esteso codeSigning): ogni installazione rifiuterebbe la lista");
    case SignerUse::NoDigitalSignature:
      return refuse("l'uso della chiave (keyUsage) del certificato di " + certFile +
                    " non comprende digitalSignature: ogni installazione rifiuterebbe la lista");
  }
  if (std::string why = OutsideValidity(cert.get()); !why.empty())
    return refuse("il certificato di " + certFile + " " + why + ": ogni installazione rifiuterebbe la lista");
  KeyPtr key = ReadPrivateKey(keyFile);
  if (!key) return refuse("nessuna chiave privata leggibile in " + keyFile);
  if (X509_check_private_key(cert.get(), key.get()) != 1)
    return refuse("la chiave di " + keyFile + " non è quella del certificato di " + certFile);

  updMaincls list;
  ReadingNotes notes;
  if (!list.ReadUPDFile(listFile, nullptr, &notes)) return refuse(ReadingStopText(list, notes));
  if (!notes.header) return refuse(NoHeaderText(notes));
  // A block short of its digest and size lines swallows the next block's marker: said as the
  // block without them, rather than as the next block's lines that the rewrite drops.
  if (auto fault = FirstListFault(list, FolderInEveryInstallation)) return refuse(ListFaultText(list, *fault, notes));
  if (notes.lost.number != 0)
    return refuse("la riga " + std::to_string(notes.lost.number) + " (\"" + notes.lost.text +
                  "\") non passerebbe nella lista riscritta");
  if (auto mismatch = FirstSourceMismatch(list)) return refuse(SourceMismatchText(list, *mismatch, notes));
  std::string signature;
  if (!SignText(CanonicalListText(list), cert.get(), key.get(), &signature))
    return refuse("la firma non è riuscita (OpenSSL: " + OpenSslReason() + ")");
  // The signature covers the list as read, which reads the same as its rewrite: it is written
  // first, so that a list left as it was still matches it.
  if (!platform::WriteFileAtomically(listFile + SIGNATURE_SUFFIX, signature))
    return refuse("impossibile scrivere " + listFile + SIGNATURE_SUFFIX);
  if (!platform::WriteFileAtomically(listFile, list.UPDText())) {
    if (error) *error = listFile + ": impossibile riscrivere la lista; la firma accanto vale per il file com'era";
    return false;
  }
  return true;
}

}  // namespace updatra
