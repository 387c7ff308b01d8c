#include "updater/SignedList.h"

#include <QProcess>
#include <QStringList>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

#include "platform/AtomicFile.h"

namespace updatra {
namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;

void FreeSigners(STACK_OF(X509)* signers) { sk_X509_free(signers); }

std::string OpenSslReason() {
  unsigned long code = ERR_peek_last_error();
  char text[256] = "";
  if (code) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

// The anchors of the installation only: the machine's roots never sign updates.
StorePtr TrustStore(const std::string& trustPemFile) {
  StorePtr store(X509_STORE_new());
  if (!store) return nullptr;
  BioPtr in(BIO_new_file(trustPemFile.c_str(), "r"));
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
  return store;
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
    X509* signer = sk_X509_value(signers.get(), i);
    if (X509_check_purpose(signer, -1, 0) != 1 || !(X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) ||
        !(X509_get_extended_key_usage(signer) & XKU_CODE_SIGN))
      return fail("signer may not sign code");
  }
  return true;
}

bool PublishList(const std::string& listFile, const std::string& certFile, const std::string& keyFile,
                 std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  // The list is written back over the file it came from, in the writer's form: a file that is no
  // list, or one with a line the writer would drop, is not the publisher's to lose.
  auto refuse = [&](const std::string& why) { return fail(listFile + ": " + why + "; il file resta com'era"); };
  updMaincls list;
  std::string refusal;
  ReadingNotes notes;
  if (!list.ReadUPDFile(listFile, &refusal, &notes)) return refuse("la lista non si legge (" + refusal + ")");
  if (!notes.header) return refuse("non è una lista di aggiornamento: nessuna riga \"[UPD]\" ne apre l'intestazione");
  if (notes.strayLine != 0)
    return refuse("la riga " + std::to_string(notes.strayLine) +
                  " non appartiene a nessun blocco e la lista riscritta la perderebbe");
  if (!platform::WriteFileAtomically(listFile, list.UPDText()))
    return fail(listFile + ": impossibile riscrivere la lista");
  std::string canonicalFile = listFile + ".canonical";
  if (!platform::WriteFileAtomically(canonicalFile, CanonicalListText(list)))
    return fail("impossibile scrivere " + canonicalFile);
  std::string signatureFile = listFile + SIGNATURE_SUFFIX;
  std::string partFile = signatureFile + ".part";
  QProcess openssl;
  openssl.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  openssl.start(QStringLiteral("openssl"),
                {"cms", "-sign", "-binary", "-md", "sha256", "-outform", "DER", "-nosmimecap", "-in",
                 QString::fromStdString(canonicalFile), "-signer", QString::fromStdString(certFile), "-inkey",
                 QString::fromStdString(keyFile), "-out", QString::fromStdString(partFile)});
  bool signed_ = openssl.waitForFinished(-1) && openssl.exitStatus() == QProcess::NormalExit && openssl.exitCode() == 0;
  std::remove(canonicalFile.c_str());
  if (!signed_ || std::rename(partFile.c_str(), signatureFile.c_str()) != 0) {
    std::remove(partFile.c_str());
    return fail("openssl cms non ha firmato la lista");
  }
  return true;
}

}  // namespace updatra
