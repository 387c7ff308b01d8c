// Decryption of an enveloped level with the session's keys.
//
// The content-encryption key is decrypted here, before any content, and a refusal fails the
// decryption. OpenSSL's own PKCS#7 decoder answers a key it cannot decrypt with a random key (a
// defence against padding oracles) and leaves the caller to notice at the end of the content,
// where a random key still passes the padding check about once in 256: a wrong key would then
// come back as garbage with success. Decrypting the key first gives the token's refusal as a
// clean 20109, and the padding check of the content stays as the second line.
#include "library/signature/EnvelopeCrypto.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "library/core/Log.h"
#include "library/signature/EntrustFile.h"
#include "library/signature/EnvelopeOperations.h"
#include "library/signature/Pkcs7Content.h"

namespace {

constexpr int RESULT_NOT_ENVELOPED = 20104;
constexpr int RESULT_DECRYPTION_FAILED = 20109;
constexpr int RESULT_NOT_A_RECIPIENT = 20110;
constexpr int DECRYPT_BLOCK = 1024;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyContextFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct Pkcs7Free {
  void operator()(PKCS7* p7) const { PKCS7_free(p7); }
};
struct InflateFree {
  void operator()(EntrustInflateState* state) const { InflateBufferEnd(&state); }
};

// The content-encryption key, wiped when it goes.
struct ContentKey {
  std::vector<unsigned char> bytes;
  ~ContentKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// What the two enveloped types share.
struct EnvelopeParts {
  STACK_OF(PKCS7_RECIP_INFO)* recipients = nullptr;
  PKCS7_ENC_CONTENT* encrypted = nullptr;
  long version = 0;
};

bool PartsOf(PKCS7* envelope, EnvelopeParts& parts) {
  if (!envelope || !envelope->d.ptr) return false;
  if (PKCS7_type_is_enveloped(envelope)) {
    parts.recipients = envelope->d.enveloped->recipientinfo;
    parts.encrypted = envelope->d.enveloped->enc_data;
    parts.version = ASN1_INTEGER_get(envelope->d.enveloped->version);
    return true;
  }
  if (PKCS7_type_is_signedAndEnveloped(envelope)) {
    parts.recipients = envelope->d.signed_and_enveloped->recipientinfo;
    parts.encrypted = envelope->d.signed_and_enveloped->enc_data;
    parts.version = ASN1_INTEGER_get(envelope->d.signed_and_enveloped->version);
    return true;
  }
  return false;
}

bool IsRecipient(PKCS7_RECIP_INFO* ri, X509* cert) {
  return ri && ri->issuer_and_serial && cert &&
         X509_NAME_cmp(ri->issuer_and_serial->issuer, X509_get_issuer_name(cert)) == 0 &&
         ASN1_INTEGER_cmp(ri->issuer_and_serial->serial, X509_get0_serialNumber(cert)) == 0;
}

PKCS7_RECIP_INFO* EntryFor(STACK_OF(PKCS7_RECIP_INFO)* recipients, X509* cert) {
  for (int i = 0; i < sk_PKCS7_RECIP_INFO_num(recipients); ++i) {
    PKCS7_RECIP_INFO* ri = sk_PKCS7_RECIP_INFO_value(recipients, i);
    if (IsRecipient(ri, cert)) return ri;
  }
  return nullptr;
}

bool DecryptKey(PKCS7_RECIP_INFO* ri, EVP_PKEY* key, ContentKey& out) {
  if (!ri->enc_key || ASN1_STRING_length(ri->enc_key) <= 0) return false;
  std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0) return false;
  // Providers from OpenSSL 3.2 on answer a bad RSA padding with a made-up key of their own
  // instead of an error; here an error is what a wrong key must give. Older providers and token
  // methods do not know the setting.
  ERR_set_mark();
  EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_pkcs1_implicit_rejection", "0");
  ERR_pop_to_mark();
  const unsigned char* in = ASN1_STRING_get0_data(ri->enc_key);
  const size_t inLength = static_cast<size_t>(ASN1_STRING_length(ri->enc_key));
  const int keySize = EVP_PKEY_get_size(key);
  if (keySize <= 0) return false;
  out.bytes.assign(static_cast<size_t>(keySize), 0);
  size_t length = out.bytes.size();
  if (EVP_PKEY_decrypt(ctx.get(), out.bytes.data(), &length, in, inLength) <= 0 || length == 0 ||
      length > out.bytes.size())
    return false;
  out.bytes.resize(length);
  return true;
}

// A cipher context for the envelope's content, keyed and with its parameters, or null.
std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ContentCipher(const X509_ALGOR* algorithm, const ContentKey& key) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> none;
  if (!algorithm || !algorithm->algorithm) return none;
  const EVP_CIPHER* cipher = EVP_get_cipherbyobj(algorithm->algorithm);
  if (!cipher) return none;
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) <= 0) return none;
  // Without parameters a cipher that needs an IV would run on a zero one.
  if (EVP_CIPHER_get_iv_length(cipher) > 0 && !algorithm->parameter) return none;
  if (EVP_CIPHER_asn1_to_param(ctx.get(), algorithm->parameter) <= 0) return none;
  // Some producers give RC2 an effective key length other than the key they transport; the
  // transported key decides. A cipher of fixed key length must get exactly its length.
  const int keyLength = static_cast<int>(key.bytes.size());
  if (EVP_CIPHER_CTX_get_key_length(ctx.get()) != keyLength &&
      EVP_CIPHER_CTX_set_key_length(ctx.get(), keyLength) <= 0)
    return none;
  if (EVP_CIPHER_CTX_get_key_length(ctx.get()) != keyLength) return none;
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nullptr) <= 0) return none;
  return ctx;
}

// The plain content, through zlib when the envelope says it was compressed. Plain content is
// never longer than its ciphertext, so it is decrypted straight into the array handed back.
class ContentSink {
 public:
  ContentSink(bool compressed, size_t encryptedLength) : compressed_(compressed) {
    if (!compressed_) {
      capacity_ = encryptedLength + EVP_MAX_BLOCK_LENGTH;
      direct_.reset(new (std::nothrow) unsigned char[capacity_ + 1]);
    }
  }
  bool Ready() const { return compressed_ || direct_; }
  bool Take(const unsigned char* bytes, int length) {
    if (length <= 0) return true;
    if (!compressed_) {
      if (static_cast<size_t>(length) > capacity_ - used_) return false;
      memcpy(direct_.get() + used_, bytes, static_cast<size_t>(length));
      used_ += static_cast<size_t>(length);
      return true;
    }
    EntrustInflateState* state = state_.release();
    const bool ok = InflateBuffer(&state, calls_++, bytes, length, &inflated_, nullptr) == 0;
    state_.reset(state);
    return ok;
  }
  // A compressed stream cut short is damaged content, not a shorter file.
  bool Complete() const { return !compressed_ || (state_ && InflateBufferFinished(state_.get())); }
  const unsigned char* Data() const { return compressed_ ? inflated_.data() : direct_.get(); }
  size_t Size() const { return compressed_ ? inflated_.size() : used_; }
  // The content as a new[] array with a zero after it (so that a text reads as a C string).
  unsigned char* Release() {
    if (!compressed_) {
      direct_[used_] = 0;
      return direct_.release();
    }
    return CopyOut(inflated_.data(), inflated_.size());
  }
  static unsigned char* CopyOut(const unsigned char* bytes, size_t length) {
    unsigned char* out = new (std::nothrow) unsigned char[length + 1];
    if (!out) return nullptr;
    if (length) memcpy(out, bytes, length);
    out[length] = 0;
    return out;
  }

 private:
  bool compressed_;
  std::unique_ptr<unsigned char[]> direct_;
  size_t capacity_ = 0;
  size_t used_ = 0;
  int calls_ = 0;
  std::unique_ptr<EntrustInflateState, InflateFree> state_;
  std::vector<unsigned char> inflated_;
};

bool DecryptContent(const PKCS7_ENC_CONTENT* encrypted, const ContentKey& key, ContentSink& sink) {
  if (!encrypted || !encrypted->enc_data) return false;  // content carried elsewhere is not ours to find
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx = ContentCipher(encrypted->algorithm, key);
  if (!ctx) return false;
  const unsigned char* in = ASN1_STRING_get0_data(encrypted->enc_data);
  const int total = ASN1_STRING_length(encrypted->enc_data);
  unsigned char block[DECRYPT_BLOCK + EVP_MAX_BLOCK_LENGTH];
  int length = 0;
  for (int offset = 0; offset < total; offset += DECRYPT_BLOCK) {
    const int piece = std::min(DECRYPT_BLOCK, total - offset);
    if (EVP_DecryptUpdate(ctx.get(), block, &length, in + offset, piece) <= 0 || !sink.Take(block, length))
      return false;
  }
  return EVP_DecryptFinal_ex(ctx.get(), block, &length) > 0 && sink.Take(block, length) && sink.Complete();
}

template <typename T>
T* Duplicate(const ASN1_ITEM* item, T* value) {
  return static_cast<T*>(ASN1_item_dup(item, value));
}

// The signed data that a signed-and-enveloped envelope stands for: its digest algorithms,
// certificates, CRLs and signers (their digests already decrypted) around the plain content.
std::unique_ptr<PKCS7, Pkcs7Free> SignedDataOf(PKCS7* envelope, const unsigned char* plain, size_t plainLength) {
  std::unique_ptr<PKCS7, Pkcs7Free> none;
  const PKCS7_SIGN_ENVELOPE* source = envelope->d.signed_and_enveloped;
  std::unique_ptr<PKCS7, Pkcs7Free> p7(PKCS7_new());
  if (!p7 || !PKCS7_set_type(p7.get(), NID_pkcs7_signed) || !PKCS7_content_new(p7.get(), NID_pkcs7_data))
    return none;
  PKCS7_SIGNED* target = p7->d.sign;
  for (int i = 0; i < sk_X509_ALGOR_num(source->md_algs); ++i) {
    X509_ALGOR* copy = X509_ALGOR_dup(sk_X509_ALGOR_value(source->md_algs, i));
    if (!copy || !sk_X509_ALGOR_push(target->md_algs, copy)) {
      X509_ALGOR_free(copy);
      return none;
    }
  }
  for (int i = 0; i < sk_X509_num(source->cert); ++i)
    if (!PKCS7_add_certificate(p7.get(), sk_X509_value(source->cert, i))) return none;
  for (int i = 0; i < sk_X509_CRL_num(source->crl); ++i)
    if (!PKCS7_add_crl(p7.get(), sk_X509_CRL_value(source->crl, i))) return none;
  for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(source->signer_info); ++i) {
    PKCS7_SIGNER_INFO* copy =
        Duplicate(ASN1_ITEM_rptr(PKCS7_SIGNER_INFO), sk_PKCS7_SIGNER_INFO_value(source->signer_info, i));
    if (!copy || !sk_PKCS7_SIGNER_INFO_push(target->signer_info, copy)) {
      PKCS7_SIGNER_INFO_free(copy);
      return none;
    }
  }
  if (!ASN1_OCTET_STRING_set(target->contents->d.data, plain, static_cast<int>(plainLength))) return none;
  return p7;
}

bool SignedDataDer(PKCS7* envelope, const unsigned char* plain, size_t plainLength, std::vector<unsigned char>& der) {
  std::unique_ptr<PKCS7, Pkcs7Free> p7 = SignedDataOf(envelope, plain, plainLength);
  unsigned char* encoded = nullptr;
  const int length = p7 ? i2d_PKCS7(p7.get(), &encoded) : 0;
  if (length <= 0) return false;
  der.assign(encoded, encoded + length);
  OPENSSL_free(encoded);
  return true;
}

// The first of certificates with an entry among the recipients, its key object and the
// content-encryption key that the entry carries for it. 0, 20110 or 20109.
int OpenContentKey(const EnvelopeParts& parts, STACK_OF(X509)* certificates, const SessionKeySource& keyOf,
                   X509** cert, std::unique_ptr<EVP_PKEY, PkeyFree>& key, ContentKey& contentKey) {
  PKCS7_RECIP_INFO* entry = nullptr;
  for (int i = 0; i < sk_X509_num(certificates) && !entry; ++i) {
    *cert = sk_X509_value(certificates, i);
    entry = EntryFor(parts.recipients, *cert);
  }
  if (!entry) return RESULT_NOT_A_RECIPIENT;
  key.reset(keyOf ? keyOf(*cert) : nullptr);
  if (!key || !DecryptKey(entry, key.get(), contentKey)) {
    WriteLog(LOG_LEVEL_ERROR, RESULT_DECRYPTION_FAILED, "Chiave di cifratura del contenuto non decifrata");
    return RESULT_DECRYPTION_FAILED;
  }
  return 0;
}

}  // namespace

struct StreamDecryption::State {
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> cipher;
  std::vector<unsigned char> block;
  // The recipient's: a signed-and-enveloped data's signer digests are encrypted to it as well.
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
  X509* cert = nullptr;
  // Compressed content: inflated as it is decrypted, within the bound that holds for it whole.
  bool compressed = false;
  int inflateCalls = 0;
  std::unique_ptr<EntrustInflateState, InflateFree> inflate;
  std::vector<unsigned char> inflated;

  // Plain (decrypted) bytes to out, through zlib when compressed.
  bool Pass(const unsigned char* bytes, size_t length, const berstream::ByteSink& out) {
    if (!compressed) return length == 0 || out(bytes, length);
    inflated.clear();
    EntrustInflateState* s = inflate.release();
    const bool ok = InflateBuffer(&s, inflateCalls++, bytes, static_cast<int64_t>(length), &inflated, nullptr) == 0;
    inflate.reset(s);
    return ok && (inflated.empty() || out(inflated.data(), inflated.size()));
  }
};

StreamDecryption::StreamDecryption() : state_(std::make_unique<State>()) {}
StreamDecryption::~StreamDecryption() = default;

int StreamDecryption::Start(PKCS7* envelope, STACK_OF(X509)* certificates, const SessionKeySource& keyOf) {
  EnvelopeParts parts;
  if (!PartsOf(envelope, parts)) return RESULT_NOT_ENVELOPED;
  ContentKey contentKey;
  if (const int result = OpenContentKey(parts, certificates, keyOf, &state_->cert, state_->key, contentKey))
    return result;
  state_->cipher = ContentCipher(parts.encrypted ? parts.encrypted->algorithm : nullptr, contentKey);
  state_->compressed = parts.version == ENTRUST_COMPRESSED_VERSION;
  if (!state_->cipher) {
    WriteLog(LOG_LEVEL_ERROR, RESULT_DECRYPTION_FAILED, "Contenuto cifrato non decifrabile");
    return RESULT_DECRYPTION_FAILED;
  }
  return 0;
}

bool StreamDecryption::Update(const unsigned char* in, size_t length, const berstream::ByteSink& out) {
  while (length > 0) {
    const int piece = static_cast<int>(std::min<size_t>(length, 1 << 16));
    state_->block.resize(static_cast<size_t>(piece) + EVP_MAX_BLOCK_LENGTH);
    int plain = 0;
    if (EVP_DecryptUpdate(state_->cipher.get(), state_->block.data(), &plain, in, piece) <= 0 ||
        !state_->Pass(state_->block.data(), static_cast<size_t>(plain), out))
      return false;
    in += piece;
    length -= static_cast<size_t>(piece);
  }
  return true;
}

bool StreamDecryption::Finish(const berstream::ByteSink& out) {
  unsigned char block[EVP_MAX_BLOCK_LENGTH];
  int plain = 0;
  // The padding check: a damaged or cut ciphertext fails here.
  if (EVP_DecryptFinal_ex(state_->cipher.get(), block, &plain) <= 0) {
    WriteLog(LOG_LEVEL_ERROR, RESULT_DECRYPTION_FAILED, "Contenuto cifrato non decifrabile");
    return false;
  }
  // A compressed stream cut short is damaged content, not a shorter file.
  if (!state_->Pass(block, static_cast<size_t>(plain), out)) return false;
  if (state_->compressed && state_->inflateCalls == 0 && !state_->Pass(block, 0, out)) return false;
  return !state_->compressed || (state_->inflate && InflateBufferFinished(state_->inflate.get()));
}

PKCS7* StreamDecryption::SignedData(PKCS7* frame) {
  std::unique_ptr<PKCS7, Pkcs7Free> signedData;
  if (PKCS7_type_is_signedAndEnveloped(frame) && state_->key &&
      DecryptSignerDigest(frame, state_->key.get(), state_->cert))
    signedData = SignedDataOf(frame, nullptr, 0);
  if (!signedData)
    WriteLog(LOG_LEVEL_ERROR, RESULT_DECRYPTION_FAILED, "Firma della busta firmata e cifrata non decifrabile");
  return signedData.release();
}

int DecryptEnveloped(unsigned char** content, int64_t* contentLength, PKCS7* envelope, STACK_OF(X509)* certificates,
                     const SessionKeySource& keyOf) {
  if (content) *content = nullptr;
  if (contentLength) *contentLength = 0;
  EnvelopeParts parts;
  if (!PartsOf(envelope, parts)) return RESULT_NOT_ENVELOPED;

  X509* cert = nullptr;
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
  ContentKey contentKey;
  if (const int result = OpenContentKey(parts, certificates, keyOf, &cert, key, contentKey)) return result;
  const int64_t encryptedLength =
      parts.encrypted && parts.encrypted->enc_data ? ASN1_STRING_length(parts.encrypted->enc_data) : 0;
  ContentSink sink(parts.version == ENTRUST_COMPRESSED_VERSION, static_cast<size_t>(encryptedLength));
  if (!sink.Ready() || !DecryptContent(parts.encrypted, contentKey, sink)) {
    WriteLog(LOG_LEVEL_ERROR, RESULT_DECRYPTION_FAILED, "Contenuto cifrato non decifrabile");
    return RESULT_DECRYPTION_FAILED;
  }

  unsigned char* out = nullptr;
  size_t outLength = 0;
  if (PKCS7_type_is_signedAndEnveloped(envelope)) {
    std::vector<unsigned char> der;
    if (!DecryptSignerDigest(envelope, key.get(), cert) || !SignedDataDer(envelope, sink.Data(), sink.Size(), der)) {
      WriteLog(LOG_LEVEL_ERROR, RESULT_DECRYPTION_FAILED, "Firma della busta firmata e cifrata non decifrabile");
      return RESULT_DECRYPTION_FAILED;
    }
    out = ContentSink::CopyOut(der.data(), der.size());
    outLength = der.size();
  } else {
    outLength = sink.Size();
    out = sink.Release();
  }
  if (!out) return RESULT_DECRYPTION_FAILED;
  if (content)
    *content = out;
  else
    delete[] out;
  if (contentLength) *contentLength = static_cast<int64_t>(outLength);
  return 0;
}

int DecryptEnveloped(unsigned char** content, int64_t* contentLength, PKCS7* envelope, STACK_OF(X509)* certificates,
                     const char* engineName) {
  return DecryptEnveloped(content, contentLength, envelope, certificates,
                          [engineName](X509* cert) { return SessionKeyObject(engineName, cert); });
}
